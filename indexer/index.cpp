// Indexing driver and the common parts of the index file.
#include "index.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "avc.h"
#include "decode.h"
#include "Matroska.h"
#include "mp4.h"
#include "mp4/mp4.h"
#include "hevc.h"
#include "misc.h"
#include "mpg.h"
#include "mpls.h"
#include "nalu.h"
#include "parset.h"
#include "pes.h"
#include "ps.h"
#include "slots.h"
#include "ts.h"
#include "vc1.h"

// The index file was created by this run (a failed run removes only that),
// and the run got past its end-of-run checks, so that it stays whatever
// follows (a chapters file that cannot be written fails the run, yet the
// index is whole).
static bool index_created;
static bool index_kept;

void discard_unfinished_index() {
  if (!index_created || index_kept) return;
  if (p_aif) fclose(p_aif);
  p_aif = nullptr;
  unlink(output_file);
  index_created = false;
  // The report of an earlier run beside it describes the index just
  // removed; none is left that could pass for this run's.
  if (szOutputBase[0]) remove_report();
}

void no_mem_exit(const char*) {
  printf("Could not allocate memory\n");
  ostrel_exit(100);
}

// ------------------------------------------------------------------ codec probe

constexpr int MAX_PROBE = 500;

// The codec that the first n probed unit codes show, -1 when none.
static int probe_decision(const unsigned char* codes, int n) {
  for (int i = 0; i < n; i++)
    if (codes[i] == 0xB2 || codes[i] == 0xB3 || codes[i] == 0xB5 || codes[i] == 0xB8) return 1;
  for (int i = 0; i + 2 < n; i++)
    if (((codes[i] >> 1) & 63) == 32 && ((codes[i + 1] >> 1) & 63) == 33 && ((codes[i + 2] >> 1) & 63) == 34) return 4;
  for (int i = 0; i < n; i++)
    if ((codes[i] & 15) >= 5 && (codes[i] & 15) <= 9) return 0;
  for (int i = 0; i < n; i++)
    if (codes[i] == 0x0D) return 3;
  return -1;
}

void judge_later_files();
namespace {
extern bool later_files_judged;
}

void SetVideoType() {
  Operation = 3;
  later_files_judged = false;
  process.unused0 = 0;
  if (SystemStream_Flag == 2 || SystemStream_Flag == 4) {
    Operation = 0;
    return;
  }
  u64 at = process.start_byte;
  if (SystemStream_Flag == 1 && at > 203) at -= 204;
  SeekStream(at);
  IsFirstByteStreamNALU = 1;
  const int first_file = CurrentFile;

  unsigned char codes[MAX_PROBE];
  int n = 0, first_file_units = 0;
  u64 pos;
  while (n < MAX_PROBE) {
    int r = GetAnnexbNALU(nalu, &pos);
    if (r < 0) {
      printf("Error while getting the Annex B NALU, exit\n");
      ostrel_exit(1);
    }
    if (r == 0) break;
    codes[n] = nalu->len > 3 ? nalu->buf[3] : 0;
    if (CurrentFile == first_file) first_file_units = n + 1;
    if (n > 0 && codes[n - 1] == 0xB3 && codes[n] != 0xB5) {
      printf("MPEG1 video not supported.\n");
      ostrel_exit(1);
    }
    n++;
  }
  if (n == 0) {
    if (SystemStream_Flag == 1 && pat_parser.video_pid_given) {
      const std::string others = pat_parser.OtherVideoPids();
      printf("No video data found in the input: the PID 0x%x given with -v holds none; %s.\n",
             MPEG2_Transport_VideoPID, others.empty() ? "no other PID holds video" : ("video is on " + others).c_str());
    } else {
      printf("No video data found in the input.\n");
    }
    ostrel_exit(1);
  }

  // Several files are one recording, but the codec is taken from the file
  // the probe started in when its units decide it: a mismatched later file is then refused
  // by the indexing pass (look_at_unit), not taken for the codec of all.
  int kind = probe_decision(codes, first_file_units);
  if (kind < 0) kind = probe_decision(codes, n);
  if (kind >= 0) {
    VideoStream_Flag = kind;
    judge_later_files();
  } else if (SystemStream_Flag == 1) {
    const std::string others = pat_parser.video_pid_given ? pat_parser.OtherVideoPids() : "";
    if (others.empty())
      printf("Unknown video type. Try another video PID.\n");
    else
      printf("Unknown video type. Try another video PID: video is on %s.\n", others.c_str());
  } else {
    printf("Unknown video type. Exiting...\n");
    ostrel_exit(1);
  }
  Operation = 0;
}

// ------------------------------------------------------------------ codec of the later input files
//
// The codec probe reads the first file only. A later file that shows
// another codec's parameter sets or sequence headers, and none of the
// detected codec's, is another recording, not a piece of this one. Evidence
// is a pair of adjacent units that only one codec writes; a piece cut
// anywhere from the same recording shows its own codec's pairs or none.

namespace {

constexpr int kEvidenceUnits = 500;                 // units of each later file looked at

int evidence_file;                                   // file whose first units are looked at
bool evidence_done = true;                           // that file is judged (or is the first)
bool later_files_judged;                             // judge_later_files ran: the pass need not
int evidence_units;                                  // its units looked at so far
int evidence_other = -1;                             // another codec it showed, -1 none
bool evidence_own;                                   // it showed the detected codec
unsigned char evidence_prev[2];                      // first two bytes after the previous unit's start code

const char* codec_name(int codec) {
  switch (codec) {
    case 0: return "AVC";
    case 1: return "MPEG-2";
    case 3: return "VC-1";
    case 4: return "HEVC";
    default: return "unknown";
  }
}

// The codec that writes units a then b (their first two bytes after the
// start code) next to each other, -1 when the pair tells nothing.
int pair_codec(const unsigned char* a, const unsigned char* b) {
  // MPEG-2: sequence header or picture header, then an extension.
  if ((a[0] == 0xB3 || a[0] == 0x00) && b[0] == 0xB5) return 1;
  // VC-1: sequence header, then entry point.
  if (a[0] == 0x0F && b[0] == 0x0E) return 3;
  // HEVC: VPS then SPS, or SPS then PPS, of layer 0, temporal id 0.
  if (a[1] == 0x01 && b[1] == 0x01 && ((a[0] == 0x40 && b[0] == 0x42) || (a[0] == 0x42 && b[0] == 0x44))) return 4;
  // AVC: SPS then PPS, both reference units.
  if ((a[0] & 0x9F) == 7 && (a[0] & 0x60) && (b[0] & 0x9F) == 8 && (b[0] & 0x60)) return 0;
  return -1;
}

void judge_evidence() {
  if (!evidence_done && evidence_other >= 0 && !evidence_own)
    abandon_index("ERROR: %s holds %s video; the input's codec was detected as %s.", Infilename[evidence_file],
                  codec_name(evidence_other), codec_name(VideoStream_Flag == 2 ? 1 : VideoStream_Flag));
  evidence_done = true;
}

}  // namespace

void refuse_switched_codec(int file, int codec) {
  const int own = VideoStream_Flag == 2 ? 1 : VideoStream_Flag;
  if (codec != own && file >= 0 && file < NumLoadedFiles)
    abandon_index("ERROR: %s holds %s video; the input's codec was detected as %s.", Infilename[file],
                  codec_name(codec), codec_name(own));
}

void refuse_changed_codec(int file, int before, int after) {
  const int own = VideoStream_Flag == 2 ? 1 : VideoStream_Flag;
  if (own == before) refuse_switched_codec(file, after);
  // The codec probe reads ahead, past the change: where it took the codec
  // after it, the part before gave no picture of that codec, and it is the
  // part before that holds another. Tables that named another codec than
  // the pictures found before the change described no stream: nothing is
  // refused for them.
  else if (own == after && coded == 0)
    refuse_switched_codec(file, before);
}

namespace {

void look_at_unit(const NALU_t* unit) {
  if (later_files_judged) return;
  if (CurrentFile != evidence_file) {
    judge_evidence();
    evidence_file = CurrentFile;
    evidence_done = CurrentFile <= 0;
    evidence_units = 0;
    evidence_other = -1;
    evidence_own = false;
    evidence_prev[0] = evidence_prev[1] = 0xFF;  // no unit before: no pair
  }
  if (evidence_done) return;
  const u32 prefix = static_cast<u32>(unit->startcodeprefix_len);
  unsigned char cur[2] = {0xFF, 0xFF};
  if (unit->len > prefix) cur[0] = unit->buf[prefix];
  if (unit->len > prefix + 1) cur[1] = unit->buf[prefix + 1];
  const int codec = pair_codec(evidence_prev, cur);
  const int own = VideoStream_Flag == 2 ? 1 : VideoStream_Flag;
  if (codec == own) evidence_own = true;
  else if (codec >= 0) evidence_other = codec;
  evidence_prev[0] = cur[0];
  evidence_prev[1] = cur[1];
  if (++evidence_units >= kEvidenceUnits) judge_evidence();
}

}  // namespace

// Each later file is judged from its own first units before the pass
// begins, so that none of its bytes reaches the analysis of the detected
// codec (another codec's units parsed as this one's only make noise that
// buries the reason).
void judge_later_files() {
  if (NumLoadedFiles < 2) return;
  u64 start = 0;
  for (int i = 1; i < NumLoadedFiles; i++) {
    start += Infilelength[i - 1];
    SeekStream(start);  // the end of the file before: the reader goes on into this one
    IsFirstByteStreamNALU = 1;
    evidence_file = -1;
    u64 pos;
    while (CurrentFile <= i) {
      const int r = GetAnnexbNALU(nalu, &pos);
      if (r <= 0 || CurrentFile > i) break;
      if (CurrentFile < i) continue;
      look_at_unit(nalu);
      if (evidence_done) break;
    }
    if (evidence_file == i) judge_evidence();
  }
  evidence_file = 0;
  evidence_done = true;
  later_files_judged = true;
}

namespace {

// ---- picture size changes
// The index holds one picture size, the last one the stream gives, and the
// plugin serves only pictures of that size. Where a stream changes its size
// the run says so, with the position where the access unit of the first
// picture of the new size begins: its first unit that is no part of the
// picture before it (parameter set, delimiter, sequence or group header),
// else its own first slice.
enum class UnitRole { kOpens, kPicture, kNeither };

UnitRole unit_role(const NALU_t* unit) {
  const u32 prefix = static_cast<u32>(unit->startcodeprefix_len);
  if (!unit->buf || unit->len <= prefix) return UnitRole::kNeither;
  const unsigned char head = unit->buf[prefix];
  switch (VideoStream_Flag) {
    case 0: {  // AVC: slices; end of sequence or stream and filler close a picture
      const int type = head & 31;
      if ((type >= 1 && type <= 5) || type == 19 || type == 20) return UnitRole::kPicture;
      return type >= 10 && type <= 12 ? UnitRole::kNeither : UnitRole::kOpens;
    }
    case 4: {  // HEVC: coded slices; end of sequence or stream, filler and suffix SEI close one
      const int type = (head >> 1) & 63;
      if (type <= 31) return UnitRole::kPicture;
      return (type >= 36 && type <= 38) || type == 40 ? UnitRole::kNeither : UnitRole::kOpens;
    }
    case 1:
    case 2:  // MPEG-1/2: slices; the sequence end code closes a picture
      if (head >= 0x01 && head <= 0xAF) return UnitRole::kPicture;
      return head == 0xB7 ? UnitRole::kNeither : UnitRole::kOpens;
    default:
      return UnitRole::kNeither;
  }
}

u64 access_unit_start = 0;       // first unit of the access unit being read
bool access_unit_open = false;   // ... when units before its slices were met
// Damage noted (damage_places) before the unit that opened the access unit
// was read, and before this unit was read (the reader reads a unit to the
// start code of the next): a unit whose reading met damage spans it, and
// the next one begins after it, also where the unit that spans it is the
// one that opened the access unit (a delimiter whose picture's slices were
// lost with the packets after it).
unsigned access_unit_damage = 0, unit_damage = 0;
int last_picture_width = 0, last_picture_height = 0;  // size of the picture counted last
int size_changes = 0;
std::string size_warnings;       // printed when the run has read its input
constexpr int kSizeWarnings = 8; // changes reported one by one

u64 sequence_unit_start = 0;     // the last sequence parameter set (MPEG-2: sequence header)
u64 set_before_start = 0;        // ... and the one before it
int sets_seen = 0;               // sequence parameter sets (MPEG-2: sequence extensions) followed

// A sequence parameter set (MPEG-2: sequence extension) damaged in place,
// a bit flipped, is taken up as any other: its pictures seem to change the
// size or the format, or decoders refuse it (a value out of range or
// reserved) and keep the set before it, in a run from the start but not in
// one that begins at its group. It is told from a real change once the
// next set comes: that one is the set before it again, byte for byte, the
// damaged one is as long as they are and differs from them in a few bits
// only, and no group began under it but the one it opened. It is then
// damage, listed after that group's pictures (written by then): at its
// position, where the plugin finds a set of another size; a set that
// decoders refuse at its group's first picture, which makes every decoding
// of that group begin before the set. Its size change is no change and its
// format change no refusal. A stream joined from parts whose middle part
// is a single group, whose sets differ in a few bits, looks the same: the
// warning that names the set says so. A real change (another stream
// joined, whose sets repeat) does not return to the earlier set within one
// group; nor does a real format change keep the profile, which allows only
// some formats: a format change is refused once that is known (another
// profile at once, else at the next set, or the end of the input), before
// an index is written.
constexpr size_t kDamagedSetBits = 32;  // bits in which a set damaged in place may differ
// How far the sets after the first one are looked for (judge_first_set).
constexpr u64 kFirstSetLookAhead = u64{16} << 20;
std::vector<unsigned char> sps_bytes, sps_bytes_before;  // the last set and the one before
struct SetSuspect {
  bool open = false;
  int set = 0;                       // sets_seen when it was the last set
  u64 set_position = 0;              // where it begins (MPEG-2: its sequence header)
  u64 set_time = 0;                  // Matroska, MP4: the time where it was met
  std::vector<unsigned char> before; // the set in force before it
  int first_picture = -1;            // coded number of the first picture after it, -1 before that
  u64 picture_position = 0;          // where that picture's first slice begins
  int groups = 0;                    // groups begun after its first picture
  bool size = false;                 // its pictures changed the size
  int width = 0, height = 0;         // the size before
  int new_width = 0, new_height = 0; // theirs
  size_t warning_at = 0;             // size_warnings before its size warning
  int changes_before = 0;            // size_changes before it
  bool format = false;               // its pictures brought another format
  std::string from_format, to_format;
  std::string refusal;               // what a real format change gets
  bool refused = false;              // decoders refuse the set
  std::string unusable;              // AVC: the value for which the analysis left it out (parset.h)
  // The set before it was the one before that again, in one input file
  // with it and no damage met between the two: a last set may be damage.
  bool of_one_stream = false;
};
SetSuspect set_suspect;
// The set met last was the one before it again (byte for byte).
bool set_repeated = false;

// A recording may begin anywhere, also at a set damaged in place: no set
// before it takes it back. Before the pass, the sets after the first one
// are looked at (judge_first_set): where the next one differs from it in a
// few bits only (as long as it) and lies in the same input file, with no
// damage met between the two (streams joined in one file break their
// continuity counters), the one after that repeats the next one, no group
// began under the first set but the one it opened, and the first set gives
// its pictures another size or format (of the same profile), or decoders
// refuse it (or the analysis cannot take it), the first set is damage,
// listed at its position. The analysis then reads the next set's bytes in
// its place (set_in_place_of), so that the first group is indexed as the
// later ones are, and the header names their format. A first set of
// another size or format is listed as the stream has it (its frames are
// served as the frame after them where they decode otherwise): parts of a
// stream joined on purpose look the same where the first is one group.
// One that decoders refuse is not listed (set_listed): no decoder can
// start with it, and one that starts with the set after it decodes the
// first group as the analysis read it.
struct FirstSet {
  bool judged = false;                  // the first set is damage in place
  u64 position = 0;                     // where it begins, as the unit reader gives it
  std::vector<unsigned char> damaged;   // its bytes (unit_bytes)
  std::vector<unsigned char> in_place;  // the next set's, read in its place
  SetFormat was, is;                    // what the two give
  bool met = false;                     // the pass read it
  bool settled = false;                 // its DAMAGE line and warning are due or written
  int first_picture = -1;               // coded number of the first picture after it
};
FirstSet first_set;

// The bytes of a unit after its start code, its trailing zero bytes (stream
// padding) left out.
std::vector<unsigned char> unit_bytes(const NALU_t* unit) {
  const u32 prefix = static_cast<u32>(unit->startcodeprefix_len);
  u32 len = unit->len;
  while (len > prefix + 1 && unit->buf[len - 1] == 0) --len;
  try {
    return std::vector<unsigned char>(unit->buf + prefix, unit->buf + len);
  } catch (const std::bad_alloc&) {
    no_mem_exit("parameter set bytes");
  }
}

bool few_bits_differ(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  if (a.size() != b.size() || a == b) return false;
  size_t bits = 0;
  for (size_t i = 0; i < a.size() && bits <= kDamagedSetBits; ++i)
    bits += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(a[i] ^ b[i])));
  return bits <= kDamagedSetBits;
}

// The suspect for the last set, opened where that set differs from the one
// before in a few bits (at the picture given, or before its first picture:
// -1); null where it does not.
SetSuspect* suspect_last_set(int first_picture, u64 picture_position) {
  SetSuspect& s = set_suspect;
  if (s.open && s.set == sets_seen) return &s;
  if (!few_bits_differ(sps_bytes, sps_bytes_before)) return nullptr;
  s = SetSuspect{};
  s.open = true;
  s.set = sets_seen;
  s.set_position = sequence_unit_start;
  s.set_time = mkv_current_tc;
  s.first_picture = first_picture;
  s.picture_position = picture_position;
  s.of_one_stream = set_repeated && same_input_file(set_before_start, sequence_unit_start) &&
                    !damage_between(set_before_start, sequence_unit_start);
  try {
    s.before = sps_bytes_before;
  } catch (const std::bad_alloc&) {
    no_mem_exit("parameter set bytes");
  }
  return &s;
}

void note_damage_in_order(u64 position);
std::string format_name(int chroma, int depth);
bool same_profile(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b);
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where a set taken for damage stands among the sets that give it away:
// between two alike, first (the sets after it alike), last (those before it).
enum class SetSide { kMiddle, kFirst, kLast };

// The warning for a set taken for damage: what it gives, what the index
// takes it for, and the pictures that follow it.
std::string damaged_set_warning(const SetSuspect& s, SetSide side) {
  const bool timed = SystemStream_Flag == 2 || SystemStream_Flag == 4;
  const char* const set =
      VideoStream_Flag == 1 || VideoStream_Flag == 2 ? "sequence extension of the sequence header" : "sequence parameter set";
  char where[96];
  if (timed)
    snprintf(where, sizeof where, "of the frame at time %llu%s", static_cast<unsigned long long>(s.set_time),
             SystemStream_Flag == 2 ? " ns" : "");
  else
    snprintf(where, sizeof where, "at position %llu", static_cast<unsigned long long>(s.set_position));
  std::string gives, others;
  if (s.size) {
    gives = "the picture size " + std::to_string(s.new_width) + " x " + std::to_string(s.new_height);
    others = std::to_string(s.width) + " x " + std::to_string(s.height);
  }
  if (s.format) {
    gives += (gives.empty() ? "" : " and ") + s.to_format;
    others += (others.empty() ? "" : " and ") + s.from_format;
  }
  const std::string sets = side == SetSide::kFirst  ? "the sets after it"
                           : side == SetSide::kLast ? "the sets before it"
                                                    : "the sets before and after it";
  std::string text = std::string("WARNING: the ") + set + " " + where;
  if (!gives.empty())
    text += " gives " + gives + ", where " + sets + " give " + others + "; it differs from them";
  else
    text += " holds a value that decoders refuse (out of range or reserved); it differs from " + sets +
            ", which are alike,";
  text += " in a few bits and is taken for damage in place (a DAMAGE line";
  text += s.size || s.format || side == SetSide::kFirst ? " at its position). " : " at its first picture). ";
  // The first group has no frame before it: its frames show the one after.
  const char* const shown = side == SetSide::kFirst ? "the frame after them" : "the frame before them";
  const int last = coded - 1;
  if (s.first_picture < 0 || last < s.first_picture)
    text += "No picture follows it.";
  else
    text += "It is followed by coded pictures " + std::to_string(s.first_picture) + " to " + std::to_string(last) +
            (s.size     ? std::string(", whose frames show ") + shown + " (KWMissing)."
             : s.format ? std::string(", whose frames may show ") + shown + " (KWMissing)."
             : side == SetSide::kFirst
                 ? std::string(", which are indexed with the set after it, and decoded with it: the index does not "
                               "list the set.")
                 : std::string(", which decode with the set before it."));
  if (!gives.empty())
    text += " Where parts of a stream that differ so were joined, index them one by one.";
  return text + "\n";
}

// The position or time by which a set is named: a byte position, or
// (Matroska, MP4) the time of its frame.
std::string set_place(u64 position) {
  if (SystemStream_Flag == 2 || SystemStream_Flag == 4)
    return printed("of the frame at time %llu%s (%s)", static_cast<unsigned long long>(position),
                   SystemStream_Flag == 2 ? " ns" : "", Infilename[0]);
  // The file that holds the byte at the position (a position at a file's
  // end is the next file's first byte).
  int file = 0;
  u64 offset = position;
  while (file + 1 < NumLoadedFiles && offset >= Infilelength[file]) offset -= Infilelength[file++];
  return printed("at position %llu (%s, byte %llu)", static_cast<unsigned long long>(position), Infilename[file],
                 static_cast<unsigned long long>(offset));
}

// No set may follow the damaged one at the end of the input: a last set that
// differs in a few bits from the set before it, which was the one before
// that again, with no group begun under it but its own, is damage alike
// (AVC and HEVC in byte streams, whose index lists the sets), unless a file of the input ends between the two (files
// given one after the other were cut apart, or are parts joined on
// purpose) or reading met damage there (streams joined in one file break
// their continuity counters): the two need not be of one stream.
void settle_set_suspect(const std::vector<unsigned char>* next) {
  SetSuspect& s = set_suspect;
  if (!s.open) return;
  s.open = false;
  const bool size_kept = !s.size || last_picture_width != s.width || last_picture_height != s.height;
  const bool taken_back = next && s.set == sets_seen && s.groups == 0 && *next == s.before && size_kept;
  const bool last = !next && (VideoStream_Flag == 0 || VideoStream_Flag == 4) && SystemStream_Flag != 2 &&
                    SystemStream_Flag != 4 && s.set == sets_seen && s.groups == 0 && s.of_one_stream;
  if (taken_back || last) {
    // The set before the damaged one is back (or stays, at the end): its
    // pictures kept the size and the format.
    // Decoders that refuse the set keep the one before, which a decoding
    // from the group's start lacks: the damage is listed in the group,
    // where every decoding of it begins before the set.
    note_damage_in_order(s.size || s.format || s.first_picture < 0 ? s.set_position : s.picture_position);
    if (s.size) {
      size_warnings.resize(s.warning_at);
      size_changes = s.changes_before;
      last_picture_width = s.width;
      last_picture_height = s.height;
      // The index holds the last size: that of the sets before it.
      if (last) {
        Picture_Width = s.width;
        Picture_Height = s.height;
      }
    }
    size_warnings += damaged_set_warning(s, taken_back ? SetSide::kMiddle : SetSide::kLast);
    return;
  }
  if (s.format) abandon_index("%s", s.refusal.c_str());
  if (!s.unusable.empty()) refuse_unusable_set(s.set_position, s.unusable.c_str());
}

// The first set, taken for damage before the pass, once the next set came
// (or the input ended before it): its DAMAGE line and its warning.
void settle_first_set() {
  FirstSet& f = first_set;
  if (!f.met || f.settled) return;
  f.settled = true;
  SetSuspect s;
  s.set_position = f.position;
  s.first_picture = f.first_picture;
  s.size = f.was.taken && (f.was.width != f.is.width || f.was.height != f.is.height);
  s.width = f.is.width;
  s.height = f.is.height;
  s.new_width = f.was.width;
  s.new_height = f.was.height;
  s.format = f.was.taken && (f.was.chroma != f.is.chroma || f.was.depth != f.is.depth);
  s.from_format = format_name(f.is.chroma, f.is.depth);
  s.to_format = format_name(f.was.chroma, f.was.depth);
  note_damage_in_order(f.position);
  size_warnings += damaged_set_warning(s, SetSide::kFirst);
}

// Whether a unit (NAL header at h, 3 bytes or more) is the first slice of
// an IDR picture (AVC) or of an IRAP picture (HEVC): it begins a group.
bool opens_group(const unsigned char* h, bool avc) {
  if (avc) return (h[0] & 31) == 5 && (h[1] & 0x80);
  const int type = (h[0] >> 1) & 63;
  return type >= 16 && type <= 23 && (h[2] & 0x80);
}

void follow_unit(const NALU_t* unit, u64 pos) {
  const u32 prefix = static_cast<u32>(unit->startcodeprefix_len);
  if (unit->buf && unit->len > prefix) {
    const unsigned char head = unit->buf[prefix];
    const bool mpeg2 = VideoStream_Flag == 1 || VideoStream_Flag == 2;
    const bool set = (VideoStream_Flag == 0 && (head & 31) == 7) ||
                     (VideoStream_Flag == 4 && ((head >> 1) & 63) == 33) ||
                     (mpeg2 && head == 0xB5 && unit->len > prefix + 1 && (unit->buf[prefix + 1] >> 4) == 1);
    if (set) {
      std::vector<unsigned char> bytes = unit_bytes(unit);
      settle_first_set();
      if (const std::vector<unsigned char>* in_place = set_in_place_of(unit, pos)) {
        first_set.met = true;
        bytes = *in_place;
      }
      settle_set_suspect(&bytes);
      set_repeated = !sps_bytes.empty() && sps_bytes == sps_bytes_before;
      sps_bytes_before.swap(sps_bytes);
      sps_bytes.swap(bytes);
      ++sets_seen;
    } else if (set_suspect.open && set_suspect.first_picture >= 0 && unit->len > prefix + 2) {
      // MPEG-2: a group header.
      if (mpeg2 ? head == 0xB8
                : (VideoStream_Flag == 0 || VideoStream_Flag == 4) &&
                      opens_group(unit->buf + prefix, VideoStream_Flag == 0))
        ++set_suspect.groups;
    }
    if ((VideoStream_Flag == 0 && (head & 31) == 7) || (VideoStream_Flag == 4 && ((head >> 1) & 63) == 33) ||
        (mpeg2 && head == 0xB3)) {
      set_before_start = sequence_unit_start;
      sequence_unit_start = pos;
    }
  }
  const UnitRole role = unit_role(unit);
  // Units that open an access unit after damage that came after the one
  // open began (no slice of it was read) open the next one: those before
  // the damage lost their pictures with it, and the pictures read now take
  // the times of the packets they begin in. So does a slice read after such
  // damage where no unit opened its access unit (streams without access
  // unit delimiters).
  const bool after_damage = access_unit_open && unit_damage != access_unit_damage;
  if (role == UnitRole::kOpens && (!access_unit_open || after_damage)) {
    access_unit_start = pos;
    access_unit_open = true;
    access_unit_damage = unit_damage;
  } else if (role == UnitRole::kPicture && (!access_unit_open || after_damage)) {
    access_unit_start = pos;
    access_unit_damage = unit_damage;
  }
  unit_damage = damage_places;
}

// A set that decoders refuse was read (AVC, HEVC): damage where the next
// set takes it back. One that the order count cannot follow is refused
// where it is not (AVC).
void note_refused_set() {
  if (SetSuspect* s = suspect_last_set(-1, 0)) {
    s->refused = true;
    if (VideoStream_Flag == 0) s->unusable = sps_unusable;
  }
}

// Every picture counted (its first slice at pos): the first one after a
// suspect set, or after the first set.
void note_picture_after_set(u64 pos) {
  if (set_suspect.open && set_suspect.first_picture < 0) {
    set_suspect.first_picture = coded - 1;
    set_suspect.picture_position = pos;
  }
  if (first_set.met && first_set.first_picture < 0) first_set.first_picture = coded - 1;
}

void note_picture_size() {
  const int w = Picture_Width, h = Picture_Height;
  if (last_picture_width > 0 && (w != last_picture_width || h != last_picture_height)) {
    const bool timed = SystemStream_Flag == 2 || SystemStream_Flag == 4;
    char line[320];
    if (size_changes < kSizeWarnings)
      snprintf(line, sizeof line,
               "WARNING: the picture size changes from %d x %d to %d x %d at %s %llu (coded picture %d); the "
               "index holds the last size, and frames of another size fail when requested.\n",
               last_picture_width, last_picture_height, w, h, timed ? "time" : "position",
               static_cast<unsigned long long>(timed ? mkv_current_tc : access_unit_start), coded - 1);
    else if (size_changes == kSizeWarnings)
      snprintf(line, sizeof line, "WARNING: the picture size changes again; further changes are not reported.\n");
    else
      line[0] = 0;
    // A change that the last SPS made, where it is a few bits off the one
    // before, may be that set's damage (follow_unit tells).
    SetSuspect* s =
        VideoStream_Flag == 0 || VideoStream_Flag == 4 ? suspect_last_set(coded - 1, access_unit_start) : nullptr;
    if (s && !s->size) {
      s->size = true;
      s->width = last_picture_width;
      s->height = last_picture_height;
      s->new_width = w;
      s->new_height = h;
      s->warning_at = size_warnings.size();
      s->changes_before = size_changes;
    } else if (s) {
      // A second change under one set: no damage of that set's.
      if (s->format) abandon_index("%s", s->refusal.c_str());
      s->open = false;
    }
    size_warnings += line;
    ++size_changes;
  }
  last_picture_width = w;
  last_picture_height = h;
}

// ---- format changes
// The index holds one chroma format and one bit depth (its DEPTH), and the
// plugin decodes and serves one format per clip: pictures of another
// format would all fail. A size change is read past (above); a format
// change, inside one file or where files meet, is refused at the first
// picture of the new format, naming where the sequence parameter set
// (MPEG-2: sequence header) before it begins: the file that brings the
// format, even when the file before ends with parameter sets alone. Where
// that set may be damage (above), the refusal waits for the next set.
int first_chroma_format = -1;  // the stream's, -1 until the first picture is counted
int first_bit_depth = 0;
// Matroska and MP4: the codec private's format where the first frame's own
// parameter set brought another one (a muxer keeps the last set of a stream
// joined from two), else -1. That frame's set is what decodes it, so later
// pictures are measured against the frame; the codec private's format is
// still refused at the end of the pass when no picture changed the format.
int header_chroma_format = -1;
int header_bit_depth = 0;
u64 first_picture_time = 0;  // its frame time, where header_chroma_format is set

std::string format_name(int chroma, int depth) {
  static const char* const kChroma[] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
  const char* codec = VideoStream_Flag == 0 ? "H.264" : VideoStream_Flag == 4 ? "HEVC" : "MPEG-2";
  return std::string(codec) + " " + (chroma >= 0 && chroma <= 3 ? kChroma[chroma] : "unknown chroma format") +
         " " + std::to_string(depth) + "-bit";
}

// Two sets name one profile: the byte that holds it is the same (MPEG-2:
// with the escape bit).
bool same_profile(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  const size_t at = VideoStream_Flag == 4 ? 3 : 1;  // after the unit header (HEVC: and the first byte)
  return a.size() > at && b.size() > at && a[at] == b[at];
}

// A printf text of any length (file names run to MAX_FILE_NAME bytes).
std::string printed(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[256];
  const int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return small;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(&text[0], text.size(), format, args);
  va_end(args);
  text.resize(static_cast<size_t>(n));
  return text;
}

// Matroska times are nanoseconds, MP4 times in the track's time scale.
std::string timed_format_change(int from_chroma, int from_depth, int to_chroma, int to_depth, u64 time) {
  const std::string from = format_name(from_chroma, from_depth), to = format_name(to_chroma, to_depth);
  return printed("ERROR: the video format changes from %s to %s at time %llu%s (%s); an index holds one format.",
                 from.c_str(), to.c_str(), static_cast<unsigned long long>(time), SystemStream_Flag == 2 ? " ns" : "",
                 Infilename[0]);
}

void note_picture_format() {
  const int chroma = Picture_Chroma_Format, depth = Picture_Bit_Depth;
  if (chroma < 0 || depth <= 0) return;  // the analysis publishes none
  const bool timed = SystemStream_Flag == 2 || SystemStream_Flag == 4;
  if (first_bit_depth == 0) {
    // The format the index's header names (DEPTH, the report; the plugin
    // probes the first parameter set), else the first picture's.
    const bool header = stream_chroma_format >= 0 && stream_bit_depth > 0;
    first_chroma_format = header ? stream_chroma_format : chroma;
    first_bit_depth = header ? stream_bit_depth : depth;
    if (timed && header && (chroma != first_chroma_format || depth != first_bit_depth)) {
      header_chroma_format = first_chroma_format;
      header_bit_depth = first_bit_depth;
      first_picture_time = mkv_current_tc;
      first_chroma_format = chroma;
      first_bit_depth = depth;
    }
  }
  if (chroma == first_chroma_format && depth == first_bit_depth) return;
  const std::string from = format_name(first_chroma_format, first_bit_depth), to = format_name(chroma, depth);
  SetSuspect& s = set_suspect;
  if (s.open && s.format && s.set == sets_seen && s.to_format == to) return;  // more pictures of that set
  std::string refusal;
  if (timed) {
    refusal = timed_format_change(first_chroma_format, first_bit_depth, chroma, depth, mkv_current_tc);
  } else {
    refusal = printed("ERROR: the video format changes from %s to %s %s; an index holds one format.", from.c_str(),
                      to.c_str(), set_place(sequence_unit_start).c_str());
  }
  // Pictures of another format yet, a set that is not a few bits off the
  // one before, or one of another profile (parts of another format, as a
  // profile allows only some, joined): a change.
  if (s.open && s.format) abandon_index("%s", s.refusal.c_str());
  if (!same_profile(sps_bytes, sps_bytes_before)) abandon_index("%s", refusal.c_str());
  SetSuspect* suspect = suspect_last_set(coded - 1, access_unit_start);
  if (!suspect) abandon_index("%s", refusal.c_str());
  suspect->format = true;
  suspect->from_format = from;
  suspect->to_format = to;
  suspect->refusal = refusal;
}

// Every picture had the first frame's format, which the codec private's
// parameter set does not name: the index's header would name the wrong one.
// A format change that no set took back by the end is one.
void refuse_header_format() {
  settle_first_set();
  settle_set_suspect(nullptr);
  if (header_chroma_format >= 0)
    abandon_index("%s", timed_format_change(header_chroma_format, header_bit_depth, first_chroma_format,
                                            first_bit_depth, first_picture_time)
                            .c_str());
}

// ---- damage and lost slots
// The rule of lost slots is LostSlotRule's (slots.h); this adapter hands it
// the times the analyses read and writes the DAMAGE and LOST lines.
bool damage = false;               // damage was noted in this run
std::vector<u64> damage_due;       // positions noted, not yet listed
std::vector<u64> damage_noted_at;  // the last positions noted (a stretch read twice is noted once)
constexpr size_t kDamageRemembered = 16;
LostSlotRule slot_rule;            // reset with the analysis
// The input file (of several joined) whose pictures are being read, as the
// stream positions [part_start, part_end) of its bytes: the decode times of
// the next file's pictures begin a run of their own, so that no part's
// times count against another's.
u64 part_start = 0, part_end = 0;

// (The helpers below run a few times per picture: they are inlined, and
// the frame slot is worked out once per rate.)
[[gnu::always_inline]] inline bool pes_times() { return SystemStream_Flag == 1 || SystemStream_Flag == 3; }

struct SlotOf {
  int num = 0, den = 0;
  bool pes = false;
  i64 slot = 0;
};
SlotOf slot_of;

// One frame slot of the declared rate in the container's time unit,
// rounded; 0 where no rate is known.
[[gnu::always_inline]] inline i64 frame_slot() {
  if (fps_num != slot_of.num || fps_den != slot_of.den || pes_times() != slot_of.pes) {
    slot_of = SlotOf{fps_num, fps_den, pes_times(), 0};
    if (fps_num > 0 && fps_den > 0)
      slot_of.slot = std::llround((slot_of.pes ? 90000.0 : 1e9) * fps_den / fps_num);
  }
  return slot_of.slot;
}

// The rule, told the clock and the declared rate of the moment.
[[gnu::always_inline]] inline LostSlotRule& rule() {
  slot_rule.set_clock(pes_times(), frame_slot());
  return slot_rule;
}

void list_damage() {
  if (damage_due.empty()) return;
  if (Operation == 0 && p_aif)
    for (u64 at : damage_due) fprintf(p_aif, "\nDAMAGE %llu", static_cast<unsigned long long>(at));
  damage_due.clear();
}

}  // namespace

int lost_slots = 0;
unsigned damage_places = 0;
bool sps_refused_by_decoders = false;

namespace {
// Field parities across lost slots (write_lost_slots): the span of the
// picture written last, whether one repeated a field, and the runs of lost
// slots that show an odd number of fields.
FieldSpan last_span;
bool fields_repeated = false;
long long lost_fields_odd = 0;
}  // namespace

namespace {

// `pes_lost`: bytes of the stream were lost there, and with them maybe the
// PES header of the packet that the next picture begins in. `frames_lost`:
// whole pictures may be missing there; `numbering`: the pictures' own
// numbering showed it (slots.h).
void note_damage(u64 position, bool pes_lost, bool frames_lost, bool numbering = false) {
  if (VideoStream_Flag == 1 || VideoStream_Flag == 2) MpgBeforeDamage(position);
  damage = true;
  ++damage_places;
  if (pes_lost && pes_times()) NotePesDamage(position);
  if (Operation != 0) return;
  try {
    rule().damage(position, frames_lost, numbering);
    if (std::find(damage_noted_at.begin(), damage_noted_at.end(), position) != damage_noted_at.end()) return;
    if (damage_noted_at.size() == kDamageRemembered) damage_noted_at.erase(damage_noted_at.begin());
    damage_noted_at.push_back(position);
    damage_due.push_back(position);
  } catch (const std::bad_alloc&) {
    no_mem_exit("damage positions");
  }
}

}  // namespace

void NoteDamage(u64 position) { note_damage(position, true, SystemStream_Flag != 2); }
void NoteDamagePassedOver(u64 position) { note_damage(position, true, true); }

unsigned numbering_breaks = 0;
u64 first_numbering_break = 0;

bool numbering_followed() { return Operation == 0 && pes_times(); }

void NoteNumberingBreak(u64 position) {
  if (!numbering_followed()) return;
  // Inside a program-stream packet whose bytes were cut the loss is the
  // packet's, not a traceless one: the picture belongs to a later packet,
  // read on as this one's payload. It is damage as the reader notes it, so
  // the picture takes none of the packet's times (its first picture's,
  // lost with the cut); the reader notes the packet's end as well.
  if (ps_packet_cut(position)) {
    NoteDamage(position);
    return;
  }
  if (numbering_breaks++ == 0) first_numbering_break = position;
  // (Whole PES packets were lost before the picture: the times of those
  // read are theirs.)
  note_damage(position, false, true, true);
}

bool same_input_file(u64 earlier, u64 later) {
  int a = 0, b = 0;
  u64 offset = 0;
  PosToFileAndOffset(earlier, &a, &offset);
  PosToFileAndOffset(later, &b, &offset);
  return a == b;
}

void RecentCounts::add(int32_t count) {
  if (order_.size() < kKept) {
    order_.push_back(count);
  } else {
    held_.erase(order_[next_]);
    order_[next_] = count;
    next_ = (next_ + 1) % kKept;
    forgot_ = true;
  }
  held_.insert(count);
}

void RecentCounts::clear() {
  held_.clear();
  order_.clear();
  next_ = 0;
  forgot_ = false;
}

u64 access_unit_position() { return access_unit_start; }

void access_unit_begins(u64 position) {
  if (position > access_unit_start) access_unit_start = position;
}

bool parameter_set_damaged(const unsigned char* unit, u32 length) {
  while (length > 0 && unit[length - 1] == 0) --length;  // trailing_zero_8bits
  for (u32 i = 0; i + 2 < length; ++i)
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] <= 2) return true;
  return false;
}

namespace {

// NoteDamage for a position found after later ones were noted: listed
// among those not yet written in stream order.
void note_damage_in_order(u64 position) {
  const size_t due = damage_due.size();
  NoteDamage(position);
  if (damage_due.size() > due) std::sort(damage_due.begin(), damage_due.end());
}

}  // namespace

bool set_on_trial(u64 position) {
  const SetSuspect& s = set_suspect;
  const bool timed = SystemStream_Flag == 2 || SystemStream_Flag == 4;
  return s.open && !s.unusable.empty() && (timed ? s.set_time : s.set_position) == position;
}

void refuse_unusable_set(u64 position, const char* value) {
  abandon_index("ERROR: the sequence parameter set %s holds %s, a value that no decoder takes, and the sets around "
                "it do not take it back as damage in place: the order of the pictures under it cannot be counted. "
                "No index is written.",
                set_place(position).c_str(), value);
}

const std::vector<unsigned char>* set_in_place_of(const NALU_t* unit, u64 position) {
  const FirstSet& f = first_set;
  if (!f.judged || position != f.position) return nullptr;
  return unit_bytes(unit) == f.damaged ? &f.in_place : nullptr;
}

bool set_listed(const NALU_t* unit, u64 position) {
  const FirstSet& f = first_set;
  return !set_in_place_of(unit, position) || (f.was.taken && !f.was.refused);
}

void judge_first_set() {
  first_set = FirstSet{};
  const bool avc = VideoStream_Flag == 0;
  if ((!avc && VideoStream_Flag != 4) || SystemStream_Flag == 2 || SystemStream_Flag == 4) return;
  u64 start = process.start_byte;
  if (SystemStream_Flag == 1) start = start >= 204 ? start - 204 : 0;
  // Nothing is noted or written, and no program table followed, while
  // the sets are looked at; the analysis is reset after it.
  const int operation = Operation;
  Operation = 3;
  SeekStream(start);
  IsFirstByteStreamNALU = 1;
  std::vector<unsigned char> sets[3];
  u64 first_position = 0, second_position = 0, pos = 0;
  int found = 0, groups = 0;  // groups opened after the first set, before the next one
  unsigned damage_at_first = 0;  // damage_places when the first set was read
  while (found < 3 && !Stop_Flag && GetAnnexbNALUAVC(nalu, &pos) > 0) {
    if (pos >= process.end_byte || pos > start + kFirstSetLookAhead) break;
    const u32 prefix = static_cast<u32>(nalu->startcodeprefix_len);
    if (nalu->len <= prefix + 2) continue;
    const unsigned char head = nalu->buf[prefix];
    const int type = avc ? head & 31 : (head >> 1) & 63;
    if (type == (avc ? 7 : 33)) {
      if (found == 0) {
        first_position = pos;
        damage_at_first = damage_places;
      }
      if (found == 1) {
        second_position = pos;
        if (damage_places != damage_at_first) break;  // no set of one stream, maybe
      }
      sets[found++] = unit_bytes(nalu);
      // A second set that is no damaged copy of the first, or of another
      // file, settles it.
      if (found == 2 && (!few_bits_differ(sets[0], sets[1]) || !same_input_file(first_position, second_position)))
        break;
    } else if (found == 1 && opens_group(nalu->buf + prefix, avc)) {
      if (++groups > 1) break;
    }
  }
  Operation = operation;
  // (The pass seeks to its start after this.)
  init_indexing();
  if (found < 3 || groups > 1 || sets[2] != sets[1] || !few_bits_differ(sets[0], sets[1]) ||
      !same_input_file(first_position, second_position))
    return;
  SetFormat was, is;
  const bool read = avc ? avc_set_format(sets[1].data(), static_cast<u32>(sets[1].size()), &is)
                        : hevc_set_format(sets[1].data(), static_cast<u32>(sets[1].size()), &is);
  if (!read || !is.taken || is.refused) return;
  if (avc)
    avc_set_format(sets[0].data(), static_cast<u32>(sets[0].size()), &was);
  else
    hevc_set_format(sets[0].data(), static_cast<u32>(sets[0].size()), &was);
  if (was.taken && !was.refused && was.width == is.width && was.height == is.height && was.chroma == is.chroma &&
      was.depth == is.depth)
    return;  // its pictures are as the others': no damage that shows
  // A profile allows only some formats: parts of another format joined.
  if (was.taken && (was.chroma != is.chroma || was.depth != is.depth) && !same_profile(sets[0], sets[1])) return;
  FirstSet& f = first_set;
  f.judged = true;
  f.position = first_position;
  f.damaged.swap(sets[0]);
  f.in_place.swap(sets[1]);
  f.was = was;
  f.is = is;
}

u64 picture_time(u64 position) {
  if (Operation != 0) return kNoTime;
  if (SystemStream_Flag == 2) {
    rule().read(position, mkv_current_tc, kNoTime, pictures_lost);
    return mkv_current_tc;
  }
  if (!pes_times()) return kNoTime;  // elementary streams carry no times; MP4 positions are decode times
  const PesTimes t = TakePesTime(position);
  if (position < part_start || position >= part_end) {
    int file = 0;
    u64 offset = 0;
    PosToFileAndOffset(position, &file, &offset);
    part_start = position - offset;
    part_end = part_start + (file < NumLoadedFiles ? Infilelength[file] : 0);
    rule().new_part();
  }
  rule().read(position, t.pts, t.dts, pictures_lost);
  return t.pts;
}

u64 time_moved(u64 time, int pictures) { return rule().time_moved(time, pictures); }

void check_display_order(u64 earlier, u64 later) {
  if (Operation != 0) return;
  rule().check_display_order(earlier, later);
}

bool shown_before(u64 earlier, u64 later) { return rule().shown_before(earlier, later); }

void NotePicturesCut(long long pictures) {
  if (Operation != 0 || pictures <= 0) return;
  damage = true;
  rule().cut(pictures);
}

void write_lost_slots(u64 time, int fields, long long order, FieldSpan span, long long order_wrap) {
  if (!damage_due.empty()) list_damage();
  if (Operation != 0 || !p_aif) return;
  if (fields == 3) fields_repeated = true;
  const int odd = !fields_repeated || last_span.last == kNoField || span.first == kNoField ? -1
                  : last_span.last == span.first                                           ? 1
                                                                                           : 0;
  last_span = span;
  if (!pes_times() && SystemStream_Flag != 2) return;
  rule().left_out(pictures_left_out);
  const long long lost =
      rule().shown(time, fields, order == INT64_MIN ? LostSlotRule::kNoOrder : order, odd, order_wrap);
  for (long long i = 0; i < lost; i++) {
    fprintf(p_aif, "\n%d:LOST", FRM_ndx);
    FRM_ndx++;
    lost_slots++;
  }
  if (lost > 0 && odd == 1) ++lost_fields_odd;
}

bool damage_between(u64 from, u64 to) {
  for (u64 p : damage_noted_at)
    if (p > from && p <= to) return true;
  return false;
}

void order_counts_begin_anew() {
  if (Operation == 0) rule().orders_begin_anew();
}

long long playback_frames() {
  // 64-bit sum: the counters are ints and their sum may not fit one.
  return static_cast<long long>(coded) + frame_repeats + (static_cast<long long>(field_repeats) + lost_fields_odd) / 2 +
         lost_slots;
}

// ------------------------------------------------------------------ analysis reset

void init_indexing() {
  IsFirstByteStreamNALU = 1;
  stream_chroma_format = -1;
  stream_bit_depth = 0;
  field_repeats = frame_repeats = coded = FRM_ndx = 0;
  field_order = -1;
  bytes_delivered = bytes_delivered_total = 0;
  max_rate = 0;
  fps_num = 25;
  fps_den = 1;
  adjust_next = 0;
  Buffer_Physical = 0;
  profile = -1;
  VIDEO_Purity = FILM_Purity = 0;
  Stop_Flag = false;
  evidence_file = 0;
  evidence_done = true;
  access_unit_start = 0;
  access_unit_open = false;
  access_unit_damage = unit_damage = 0;
  last_picture_width = last_picture_height = 0;
  size_changes = 0;
  size_warnings.clear();
  first_chroma_format = -1;
  first_bit_depth = 0;
  header_chroma_format = -1;
  header_bit_depth = 0;
  first_picture_time = 0;
  sequence_unit_start = 0;
  set_before_start = 0;
  sps_bytes.clear();
  sps_bytes_before.clear();
  set_suspect = SetSuspect{};
  set_repeated = false;
  first_set = FirstSet{};
  sets_seen = 0;
  pictures_lost = false;
  pictures_left_out = 0;
  pictures_begun = 0;
  damage = false;
  damage_due.clear();
  damage_noted_at.clear();
  slot_rule = LostSlotRule{};
  slot_of = SlotOf{};
  part_start = part_end = 0;
  lost_slots = 0;
  damage_places = 0;
  numbering_breaks = 0;
  first_numbering_break = 0;
  last_span = FieldSpan{};
  fields_repeated = false;
  lost_fields_odd = 0;
  reset_pes_times();
  ts_video_gaps = 0;
  ts_first_gap = 0;
  ts_video_packets_lost = 0;
  ts_sync_losses = TsSyncLosses{};
  ps_damage = PsDamage{};
  ps_other_video = 0;
  reset_avc_analysis();
  reset_mpg_analysis();
  reset_vc1_analysis();
  reset_hevc_analysis();
}

// ------------------------------------------------------------------ picture loop

int read_new_picture() {
  const bool avc_reader = VideoStream_Flag == 0 || VideoStream_Flag == 4;
  for (;;) {
    u64 pos = 0;
    int r = avc_reader ? GetAnnexbNALUAVC(nalu, &pos) : GetAnnexbNALU(nalu, &pos);
    if (r < 0) {
      printf("Error while getting the Annex B NALU, exit\n");
      ostrel_exit(1);
    }
    if (r == 0) {
      judge_evidence();
      return 0;
    }
    if (SystemStream_Flag == 2 || SystemStream_Flag == 4) {
      if (process.end_time <= mkv_current_tc) return 0;
    } else if (process.end_byte <= pos) {
      judge_evidence();
      return 0;
    }
    if (NumLoadedFiles > 1) look_at_unit(nalu);
    bytes_delivered += nalu->len;
    bytes_delivered_total += nalu->len;
    if (nalu->len == 0) continue;
    if (Operation == 0) follow_unit(nalu, pos);
    int v = 2;
    sps_refused_by_decoders = false;
    switch (VideoStream_Flag) {
      case 0:
        v = parse_nalu_avc(nalu, pos, 1);
        break;
      case 1:
      case 2:
        v = parse_nalu_mpg(nalu, pos);
        break;
      case 3:
        v = parse_nalu_vc1(nalu, pos);
        break;
      case 4:
        v = parse_nalu_hevc(nalu, pos);
        break;
      default:
        break;
    }
    if (Operation == 0) {
      if ((VideoStream_Flag == 0 || VideoStream_Flag == 4) && sps_refused_by_decoders) note_refused_set();
      if (v == 1) {
        note_picture_after_set(pos);
        note_picture_format();
        note_picture_size();
      }
      if (unit_role(nalu) == UnitRole::kPicture) access_unit_open = false;
    }
    if (v != 2) return v;
  }
}

void OutputProgress(int percent) {
  if (percent < 0) return;
  if (percent == 100) printf("100\n");
  else printf("%d\r", percent);
  fflush(stdout);
}

static char* put_decimal(char* o, long long v) {
  char digits[24];
  int n = 0;
  unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *o++ = '-';
  while (n) *o++ = digits[--n];
  return o;
}

void write_picture_line(int ndx, const char* word, std::initializer_list<long long> values) {
  char line[32 + 16 + 8 * 21];
  if (values.size() > 8) return;
  char* o = line;
  *o++ = '\n';
  o = put_decimal(o, ndx);
  *o++ = ':';
  for (const char* w = word; *w && w - word < 16; ++w) *o++ = *w;
  for (long long v : values) {
    *o++ = ' ';
    o = put_decimal(o, v);
  }
  fwrite(line, 1, static_cast<size_t>(o - line), p_aif);
}

bool OrderCountAtTime(const std::vector<std::pair<u64, int>>& known, u64 t, int* count) {
  // The nearest two shown before t (b1 nearer) and after it (a1 nearer).
  const std::pair<u64, int>*b1 = nullptr, *b2 = nullptr, *a1 = nullptr, *a2 = nullptr;
  for (const auto& k : known) {
    if (k.first == t) return false;
    if (k.first < t) {
      if (!b1 || k.first > b1->first) {
        b2 = b1;
        b1 = &k;
      } else if (!b2 || k.first > b2->first) {
        b2 = &k;
      }
    } else if (!a1 || k.first < a1->first) {
      a2 = a1;
      a1 = &k;
    } else if (!a2 || k.first < a2->first) {
      a2 = &k;
    }
  }
  const std::pair<u64, int>*p = nullptr, *q = nullptr;  // p shown before q
  if (b1 && a1) p = b1, q = a1;
  else if (b1 && b2) p = b2, q = b1;
  else if (a1 && a2) p = a1, q = a2;
  else return false;
  if (q->first <= p->first || q->second <= p->second) return false;
  const double at = static_cast<double>(p->second) + (static_cast<double>(t) - static_cast<double>(p->first)) *
                                                          (static_cast<double>(q->second) - static_cast<double>(p->second)) /
                                                          static_cast<double>(q->first - p->first);
  if (!(at > -2147483648.0 && at < 2147483647.0)) return false;
  const int c = static_cast<int>(std::lround(at));
  if ((b1 && c <= b1->second) || (a1 && c >= a1->second)) return false;
  for (const auto& k : known)
    if (k.second == c) return false;
  *count = c;
  return true;
}

int progress_percent() {
  if (Infiletotal == 0) return 0;
  u64 pos = StreamPosition();
  if (SystemStream_Flag == 2 || SystemStream_Flag == 4) pos += CutBytesBefore(static_cast<u32>(Rdptr - Buffer));
  pos = pos >= 3 ? pos - 3 : 0;
  return static_cast<int>(static_cast<double>(pos) * 100.0 / static_cast<double>(Infiletotal));
}

// ------------------------------------------------------------------ end of run

// The script's name: the index's, with the template's extension.
static std::string script_name(const std::string& tpl, const std::string& index) {
  std::string out = index;
  const size_t slash = tpl.rfind('/');
  const size_t dot = tpl.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string ext = has_ext ? tpl.substr(dot + 1) : "";
  const size_t odot = out.rfind('.');
  if (odot != std::string::npos) out.erase(odot);
  if (!ext.empty()) out += "." + ext;
  return out;
}

// The file that writing under a name makes or changes, by its full name:
// where the name's chain of symbolic links ends (a link to a file not yet
// made makes its target), in its folder's real name. Empty when the chain
// does not end.
static std::string landing_name(std::string path) {
  for (int hops = 0;; hops++) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hops == 40) return "";  // where the system gives up (ELOOP)
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return "";
    target[n] = 0;
    // A relative target is read from the link's folder.
    path = target[0] == '/' ? std::string(target) : path.substr(0, path.rfind('/') + 1) + target;
  }
  if (char* real = realpath(path.c_str(), nullptr)) {
    path = real;
    free(real);
    return path;
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  char* folder = realpath(slash == 0 ? "/" : path.substr(0, slash).c_str(), nullptr);
  if (!folder) return path;  // a folder that is not there: nothing is made under it
  std::string real = folder;
  free(folder);
  return (real == "/" ? real : real + "/") + path.substr(slash + 1);
}

// One file under both names: the same name; where both exist, the same
// file through a link (symbolic or hard); where neither does, names whose
// links lead to the same file to be made.
static bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat x, y;
  const bool have_a = stat(a.c_str(), &x) == 0, have_b = stat(b.c_str(), &y) == 0;
  if (have_a || have_b) return have_a && have_b && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
  const std::string made = landing_name(a);
  return !made.empty() && made == landing_name(b);
}

namespace {

// How saving a text under a name ended: error 0 when the text stands whole
// under it; `cut` when the failure came after bytes of the new text reached
// a file written in place.
struct SaveResult {
  int error = 0;
  bool cut = false;
};

// Each byte of text to fd, from offset 0 where `positioned` (a regular file)
// or on from where fd stands (a device, a pipe): 0 or the errno. *wrote
// becomes true once a byte reached the file.
int write_all(int fd, const std::string& text, bool positioned, bool* wrote) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = positioned ? pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done))
                                 : write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
    *wrote = true;
  }
  return 0;
}

constexpr int kCannotKeep = -1;  // save_beside: a new file would not keep what the old one has

// The text under a hidden temporary name in the folder of `target`, renamed
// to `target` when whole. `old` is the file there, whose owner, group and
// mode the new one takes; null for a file not yet made, which gets the
// runner's and the mode new files get. 0 when saved; kCannotKeep where the
// new file cannot take what `old` has (the caller writes in place); else
// the errno of a failure that left `target` as it was.
int save_beside(const std::string& target, const std::string& text, const struct stat* old) {
  // Hidden, and short enough for any name the script itself may have.
  const size_t slash = target.rfind('/') + 1;  // 0 when there is none
  std::string temp = target.substr(0, slash) + "." + target.substr(slash, 200) + ".XXXXXX";
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) return old ? kCannotKeep : errno;
  auto drop = [&](int result) {
    close(fd);
    unlink(temp.c_str());
    return result;
  };
  const mode_t mask = umask(0);
  umask(mask);
  if (old) {
    struct stat now;
    if (fstat(fd, &now) != 0) return drop(errno);
    if ((now.st_uid != old->st_uid || now.st_gid != old->st_gid) && fchown(fd, old->st_uid, old->st_gid) != 0)
      return drop(kCannotKeep);
  }
  // After the owner: giving a file away clears its set-id bits.
  if (fchmod(fd, old ? old->st_mode & 07777 : 0666 & ~mask) != 0) return drop(old ? kCannotKeep : errno);
  bool wrote = false;
  int e = write_all(fd, text, true, &wrote);
  // Space a file system grants only when the data reach it (a network
  // share) fails here, not at the last write.
  if (!e && fsync(fd) != 0 && errno != EINVAL) e = errno;
  if (e) return drop(e);
  if (close(fd) != 0) {
    e = errno;
    unlink(temp.c_str());
    return e;
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    // A folder that lets the runner make files but not replace this one
    // (sticky, the file another's).
    e = errno;
    unlink(temp.c_str());
    return old ? kCannotKeep : e;
  }
  return 0;
}

// The text over the file open for writing on fd (closed here). A regular
// file is taken in hand before its first byte is written: a text longer
// than the runner's file-size limit is refused, and the space for the whole
// text is taken ahead where the file system grants that (fallocate), so a
// full disk or quota leaves the old text whole. Unprotected: an I/O error,
// or a crash or power loss, while the bytes are written, and a disk that
// fills up meanwhile on a file system that grants no space ahead; the file
// then holds the head of the new text over the old one (SaveResult::cut).
SaveResult save_in_place(int fd, const std::string& text, bool regular) {
  SaveResult r;
  if (regular) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && text.size() > limit.rlim_cur)
      r.error = EFBIG;
    else if (!text.empty() && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(text.size())) != 0 &&
             errno != EOPNOTSUPP && errno != ENOSYS)
      r.error = errno;
    if (r.error) {
      close(fd);
      return r;
    }
  }
  bool wrote = false;
  r.error = write_all(fd, text, regular, &wrote);
  if (!r.error && regular && ftruncate(fd, static_cast<off_t>(text.size())) != 0) r.error = errno;
  if (!r.error && fsync(fd) != 0 && errno != EINVAL) r.error = errno;
  if (close(fd) != 0 && !r.error) r.error = errno;
  r.cut = r.error && wrote && regular;
  return r;
}

// The text saved under `name` as write_script describes.
SaveResult save_text(const std::string& name, const std::string& text) {
  SaveResult r;
  struct stat st;
  if (stat(name.c_str(), &st) != 0) {
    const std::string target = landing_name(name);
    r.error = target.empty() ? ELOOP : save_beside(target, text, nullptr);
    return r;
  }
  const bool regular = S_ISREG(st.st_mode);
  std::string target = name;
  if (char* real = realpath(name.c_str(), nullptr)) {
    target = real;
    free(real);
  }
  // Not blocking: a pipe without a reader fails rather than holding the run.
  const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | (regular ? 0 : O_NONBLOCK));
  if (fd < 0) {
    r.error = errno;
    return r;
  }
  if (!regular) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return save_in_place(fd, text, false);
  }
  if (fstat(fd, &st) != 0) {
    r.error = errno;
    close(fd);
    return r;
  }
  // Hard links and extended attributes (access lists, labels) stay only
  // with the file itself.
  if (st.st_nlink == 1 && flistxattr(fd, nullptr, 0) <= 0) {
    const int e = save_beside(target, text, &st);
    if (e != kCannotKeep) {
      close(fd);
      r.error = e;
      return r;
    }
  }
  return save_in_place(fd, text, true);
}

}  // namespace

static bool is_folder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int check_written_names() {
  const std::string index = szOutput;
  struct Named {
    const char* what;
    std::string path;
  };
  // The files the run writes besides the script.
  std::vector<Named> written = {{"index", index}, {"report", report_name()}};
  if (MPLS_Name[0] && open_via_mpls) {
    std::string chapters = index;
    const size_t dot = chapters.rfind('.');
    if (dot != std::string::npos) chapters.erase(dot);
    written.push_back({"chapters file", chapters + ".chapters.txt"});
  }
  // What the run reads. They exist, so a link or ".." to one is found by
  // its inode.
  std::vector<Named> inputs;
  if (MPLS_Name[0]) inputs.push_back({"playlist", MPLS_Name});
  for (int i = 0; i < NumLoadedFiles; i++) inputs.push_back({"input file", Infilename[i]});
  // Any file written over what the run reads would destroy the video (an
  // input named like the report, or a script from a template with the
  // input's extension, or input and template both without one).
  auto over_input = [&](const Named& w) {
    for (const Named& n : inputs) {
      if (same_file(w.path, n.path)) {
        printf("ERROR: the %s %s is the %s %s that this run reads: nothing is written.\n", w.what, w.path.c_str(),
               n.what, n.path.c_str());
        return true;
      }
    }
    return false;
  };
  for (const Named& w : written)
    if (over_input(w)) return 1;
  // Two of them one file (the report a link to the index): the one written
  // later would replace the other, and the run would end as if both stood.
  for (size_t i = 0; i < written.size(); i++) {
    for (size_t j = i + 1; j < written.size(); j++) {
      if (same_file(written[j].path, written[i].path)) {
        printf("ERROR: the %s %s is the %s %s that this run writes: nothing is written.\n", written[j].what,
               written[j].path.c_str(), written[i].what, written[i].path.c_str());
        return 1;
      }
    }
  }
  // No script is written from a template that cannot be read.
  if (!AVSTemplatePath[0] || is_folder(AVSTemplatePath) || access(AVSTemplatePath, R_OK) != 0) return 0;
  const std::string tpl = AVSTemplatePath, script = script_name(tpl, index);
  // Writing any of them over the template would lose it; the script
  // written over one of them would be lost, or the other file would.
  for (const Named& n : written) {
    if (same_file(tpl, n.path)) {
      printf("ERROR: the template %s is the %s %s that this run writes: nothing is written, and the template is "
             "left as it was.\n",
             tpl.c_str(), n.what, n.path.c_str());
      return 1;
    }
  }
  for (const Named& n : written) {
    if (same_file(script, n.path)) {
      printf("ERROR: the script %s is the %s %s that this run writes: nothing is written.\n", script.c_str(),
             n.what, n.path.c_str());
      return 1;
    }
  }
  return over_input({"script", script}) ? 1 : 0;
}

// The script: the template with every "__vid__" replaced by the index file's
// name, named like the index with the template's extension. False when a
// script was asked for and not written (the template cannot be read, or
// the script cannot be written): the index is whole, but the run is not
// complete (as with a chapters file).
//
// The new text is made whole in memory before anything is written, so a
// template that fails while read leaves what stands under the script's name
// as it was. Then it is saved as a careful editor saves:
// - No file under the name, or a link to a file not yet made: the text is
//   written under a hidden temporary name in the folder where the file goes
//   and renamed to it when whole, so a failure (a full disk) leaves no cut
//   script. The new file is the runner's, of the mode new files get.
// - A script there (through its links): the runner must be allowed to
//   write it, as open(2) decides (root may write a file of mode 444; the
//   right to write in a folder is no right to replace the files in it). Its
//   owner, group, mode, extended attributes (access lists) and hard links
//   stay. Where a new file keeps them all (one link, no extended
//   attributes, a folder the runner may write in, an owner and group that
//   fchown(2) grants, a rename the folder allows) the text is written
//   beside it and renamed over it as above; else it is written in place.
// - A name that is no regular file (a device, a pipe) is written in place.
static bool write_script() {
  if (!AVSTemplatePath[0]) return true;
  const std::string tpl = AVSTemplatePath;
  const std::string out = script_name(tpl, output_file);
  // Named when the option was read.
  if (is_folder(tpl)) return false;
  FILE* in = fopen(tpl.c_str(), "rb");
  if (!in) return false;
  // The script may be the template itself, under its own name or through a
  // link (-at DIR/clip.vpy -o DIR/clip): writing it would replace the
  // template before a line is read.
  if (same_file(out, tpl)) {
    printf("ERROR: the script %s is the template %s itself: no script is written, and the template is left as it "
           "was.\n",
           out.c_str(), tpl.c_str());
    fclose(in);
    return false;
  }
  std::string text;
  const std::string key = "__vid__";
  const size_t vid_len = strlen(output_file);
  char* buf = nullptr;
  size_t cap = 0;
  int read_error = 0;
  for (;;) {
    errno = 0;
    const ssize_t n = getline(&buf, &cap, in);
    if (n < 0) {
      // End of file, or a read that failed (EIO on a failing disk, a line
      // beyond memory): only the stream's flags tell them apart.
      if (ferror(in) || !feof(in)) read_error = errno ? errno : EIO;
      break;
    }
    std::string line(buf, static_cast<size_t>(n));
    size_t p = 0;
    while ((p = line.find(key, p)) != std::string::npos) {
      line.replace(p, key.size(), output_file);
      p += vid_len;
    }
    text += line;
  }
  free(buf);
  fclose(in);
  if (read_error) {
    printf("ERROR: the template %s cannot be read (%s): no script is written.\n", tpl.c_str(),
           strerror(read_error));
    return false;
  }
  const SaveResult r = save_text(out, text);
  if (r.error) {
    printf("ERROR: the script %s cannot be written (%s)%s.\n", out.c_str(), strerror(r.error),
           r.cut ? ": it was being rewritten in place, and may hold the head of the new text over the old one" : "");
    return false;
  }
  return true;
}

bool snap_matroska_rate() {
  // Rates far beyond any video (a DefaultDuration of a few nanoseconds) are
  // not taken.
  if (SystemStream_Flag != 2 || mkv_Frame_Rate <= 0 || mkv_Frame_Rate >= 1e6) return false;
  snap_frame_rate(static_cast<int>(1000 * mkv_Frame_Rate), 1000);
  return true;
}

void abandon_index(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  printf("\n");
  ostrel_exit(1);
}

// True when the index names a group and a picture from it on: the least
// that the plugin can serve a frame from. Read back from the file, as the
// plugin will read it.
static bool index_has_picture() {
  std::ifstream in(output_file);
  std::string line;
  bool group = false;
  while (std::getline(in, line)) {
    // HEVC: the group rides on its picture's line ("N:IDR pos ...").
    const size_t colon = line.find(':');
    const std::string word = colon == std::string::npos ? line : line.substr(colon + 1);
    if (colon != std::string::npos && (word.rfind("IDR ", 0) == 0 || word.rfind("CRA ", 0) == 0 ||
                                       word.rfind("BLA ", 0) == 0))
      return true;
    if (line.rfind("I ", 0) == 0 || line.rfind("IDR ", 0) == 0 || line.rfind("RPS ", 0) == 0 ||
        line.rfind("SEQ ", 0) == 0)
      group = true;
    else if (group && colon != std::string::npos && word.rfind("FRM", 0) == 0)
      return true;
  }
  return false;
}

// A program stream's video streams are told apart by their stream ids
// alone, and the command line has no choice among them: the first found is
// indexed (as a transport stream's first video PID is), the others named.
static void warn_other_video_streams() {
  std::string others;
  int count = 0, first = -1;
  for (int k = 0; k < 16; k++) {
    if (!(ps_other_video & (1u << k))) continue;
    char id[8];
    snprintf(id, sizeof id, "0x%X", 0xE0 + k);
    const bool last = (ps_other_video >> (k + 1)) == 0;
    if (count > 0) others += last ? " and " : ", ";
    others += id;
    if (first < 0) first = 0xE0 + k;
    count++;
  }
  char example[24] = "";
  if (count > 1) snprintf(example, sizeof example, "for stream 0x%X: ", first);
  printf("WARNING: the program stream holds more than one video stream: stream 0x%X, the first found, is indexed; "
         "the pictures of stream%s %s are not. The command line cannot choose the video stream of a program "
         "stream: to index %s, copy it into a file of its own (%sffmpeg -i IN -map 0:i:0x%x -c copy -f vob "
         "OUT.vob) and index that.\n",
         MPEG2_Program_StreamID, count > 1 ? "s" : "", others.c_str(), count > 1 ? "one of them" : "it", example,
         0x100 + first);
}

void Index(int mode) {
  Operation = mode;
  init_indexing();
  switch (VideoStream_Flag) {
    case 0:
      index_avc();
      break;
    case 1:
    case 2:
      index_mpg();
      break;
    case 3:
      index_vc1();
      break;
    case 4:
      index_hevc();
      break;
    default:
      break;
  }
  fputs(size_warnings.c_str(), stdout);
  if (SystemStream_Flag == 2) {
    // A file that ends before its Segment does, or whose reading stopped at
    // damage before the end of its clusters, lacks frames that no table
    // counts: an index of the rest would pass for the whole. (A Segment of
    // unknown size ends at all ones.) The reader also keeps the text of
    // failures it recovered from (in the metadata, or damage it passed
    // over), so only its read record tells a stop. Stretches passed over
    // are reported and what was delivered around them indexed, as damage
    // in a transport stream is read past.
    const char* why = mkv_GetLastError(mf);
    MkvReadDamage damage;
    mkv_GetReadDamage(mf, &damage);
    const u64 segment_end = mkv_GetSegmentTop(mf);
    if (segment_end != ~0ULL && Infilelength[0] < segment_end)
      abandon_index("ERROR: the Matroska file is cut short (%s): %d pictures were indexed up to there, and the file "
                    "holds %llu of the %llu bytes its Segment claims. No index is written.",
                    why ? why : "it ends inside its Segment", coded, static_cast<unsigned long long>(Infilelength[0]),
                    static_cast<unsigned long long>(segment_end));
    // A cluster of unknown size (written live, to a pipe) has no end this
    // reader can trust; its frames are not passed over as damage.
    if (damage.UnsizedCluster)
      abandon_index("ERROR: the Matroska file has a cluster of unknown size at position %llu (as written live or to "
                    "a pipe), and clusters without a size are not supported: %d pictures were indexed up to there. "
                    "No index is written. Remuxing gives every cluster its size: mkvmerge -o fixed.mkv in.mkv",
                    static_cast<unsigned long long>(damage.UnsizedCluster), coded);
    if (!damage.Stopped) why = nullptr;
    if (why && coded > 0)
      abandon_index("ERROR: the Matroska file is damaged (%s): %d pictures were indexed up to there, and the frames "
                    "after it cannot be read. No index is written.",
                    why, coded);
    if (coded == 0)
      abandon_index("No picture could be read from the Matroska file%s%s", why ? ": " : ".", why ? why : "");
    if (damage.Skipped == 1)
      printf("WARNING: the Matroska file is damaged: %llu bytes from position %llu on were skipped, up to the next "
             "cluster; the frames in them are not indexed.\n",
             static_cast<unsigned long long>(damage.SkippedBytes), static_cast<unsigned long long>(damage.FirstSkipPos));
    else if (damage.Skipped > 1)
      printf("WARNING: the Matroska file is damaged: %u stretches of %llu bytes in all were skipped, each up to the "
             "next cluster, the first of %llu bytes from position %llu on; the frames in them are not indexed.\n",
             damage.Skipped, static_cast<unsigned long long>(damage.SkippedBytes),
             static_cast<unsigned long long>(damage.FirstSkipBytes),
             static_cast<unsigned long long>(damage.FirstSkipPos));
    if (pictures_left_out > 0)
      printf("WARNING: %d pictures next to the damage are not indexed either: they cannot be decoded without the "
             "frames lost, up to the next picture from which decoding starts afresh.\n",
             pictures_left_out);
    mkv_Close(mf);
    mf = nullptr;
  }
  // Gaps that only a lost sync tells are reported with it.
  const unsigned counter_gaps = ts_video_gaps - ts_sync_losses.hidden_gaps;
  if (SystemStream_Flag == 1 && counter_gaps > 0) {
    // The counters tell the loss only modulo 16 packets: the count is the
    // least that each jump means.
    const unsigned long long lost = ts_video_packets_lost;
    if (counter_gaps == 1)
      printf("WARNING: the transport stream is damaged: packets of the video PID are missing before position %llu "
             "(%llu or more). Every picture whose start was read is indexed; those the loss cut may decode "
             "damaged.\n",
             static_cast<unsigned long long>(ts_first_gap), lost);
    else
      printf("WARNING: the transport stream is damaged: packets of the video PID are missing in %u places (%llu or "
             "more in all), the first before position %llu. Every picture whose start was read is indexed; those "
             "the loss cut may decode damaged.\n",
             counter_gaps, lost, static_cast<unsigned long long>(ts_first_gap));
  }
  if (SystemStream_Flag == 1 && ts_sync_losses.places > 0) {
    if (ts_sync_losses.places == 1)
      printf("WARNING: the transport stream is damaged: %llu bytes before position %llu are no packets (the sync was "
             "lost); packets of the video PID lost there may not show in their counters. Every picture whose start "
             "was read is indexed; those the loss cut may decode damaged.\n",
             static_cast<unsigned long long>(ts_sync_losses.bytes),
             static_cast<unsigned long long>(ts_sync_losses.first));
    else
      printf("WARNING: the transport stream is damaged: the sync was lost in %u places (%llu bytes that are no "
             "packets in all, the first before position %llu); packets of the video PID lost there may not show in "
             "their counters. Every picture whose start was read is indexed; those the loss cut may decode "
             "damaged.\n",
             ts_sync_losses.places, static_cast<unsigned long long>(ts_sync_losses.bytes),
             static_cast<unsigned long long>(ts_sync_losses.first));
  }
  if (SystemStream_Flag == 3 && ps_damage.places > 0) {
    if (ps_damage.places == 1)
      printf("WARNING: the program stream is damaged: bytes that are no packets stand before position %llu, where "
             "a packet was due. Every picture whose start was read is indexed; those the damage cut may decode "
             "damaged.\n",
             static_cast<unsigned long long>(ps_damage.first));
    else
      printf("WARNING: the program stream is damaged: bytes that are no packets stand where a packet was due in %u "
             "places, the first before position %llu. Every picture whose start was read is indexed; those the "
             "damage cut may decode damaged.\n",
             ps_damage.places, static_cast<unsigned long long>(ps_damage.first));
  }
  if (numbering_breaks == 1)
    printf("WARNING: the video stream is damaged: the numbering of its pictures shows pictures missing before "
           "position %llu, where the container shows no gap (as where 16 transport packets of the video, or a "
           "multiple of 16, or whole packs are lost). Every picture whose start was read is indexed; those next to "
           "the loss may decode damaged.\n",
           static_cast<unsigned long long>(first_numbering_break));
  else if (numbering_breaks > 1)
    printf("WARNING: the video stream is damaged: the numbering of its pictures shows pictures missing in %u "
           "places where the container shows no gap (as where 16 transport packets of the video, or a multiple of "
           "16, or whole packs are lost), the first before position %llu. Every picture whose start was read is "
           "indexed; those next to the losses may decode damaged.\n",
           numbering_breaks, static_cast<unsigned long long>(first_numbering_break));
  if (SystemStream_Flag == 1) pat_parser.WarnMovedVideo();
  if (SystemStream_Flag == 3 && ps_other_video != 0) warn_other_video_streams();
  if (lost_slots > 0)
    printf("WARNING: %d frames have no picture of their own (lost in the damage); they show the picture before them "
           "and carry the frame property KWMissing\n",
           lost_slots);
  if (SystemStream_Flag == 4) {
    u32 samples = 0;
    if (const u32 unread = MP4UnreadSample(&samples))
      abandon_index("ERROR: the MP4 file is cut short or damaged: sample %u of the %u its tables list lies beyond "
                    "the end of the file or cannot be read, and %d pictures were indexed before it. No index is "
                    "written.",
                    unread, samples, coded);
    if (coded == 0) abandon_index("No picture could be read from the MP4 file.");
    MP4Close(mp4File);
    mp4File = nullptr;
  }
  refuse_header_format();
  if (!index_has_picture())
    abandon_index("No picture to index: the input holds no picture from which decoding can start.");
  index_kept = true;
  const bool script_written = write_script();
  // A title whose chapters were asked for and not written is not a complete run.
  const int chapters_status = open_via_mpls ? ProcessMPLS(MPLS_Name, 1) : 0;
  for (int i = NumLoadedFiles - 1; i >= 0; i--) {
    if (Infile[i] >= 0) close(Infile[i]);
    Infile[i] = -1;
  }
  const bool report_written = WriteLogFile();
  ostrel_exit(chapters_status != 0 || !script_written || !report_written ? 1 : 0);
}

// ------------------------------------------------------------------ index file writer

void write_index_head(const char* magic, int fail_status) {
  if (Operation != 0) return;
  p_aif = fopen(output_file, "w");
  index_created = p_aif != nullptr;
  index_kept = false;
  if (!p_aif) {
    printf("Error opening index file %s\n", output_file);
    ostrel_exit(fail_status);
  }
  fprintf(p_aif, "%s%s %s X64\n", magic, "NV100", Version);
  fprintf(p_aif, "%s\n\n", ExePath);
  for (int i = 0; i < NumLoadedFiles; i++)
    fprintf(p_aif, "%s %llu\n", Infilename[i], static_cast<unsigned long long>(Infilelength[i]));
}

void write_keyword_header(int depth) {
  if (Operation != 0 || !p_aif) return;
  fprintf(p_aif, "\nDEVICE %d\n", 0);
  fprintf(p_aif, "DECODE_MODES %d,%d,%d,%d,%d\n", 0, 0, 0, 0, 0);
  fprintf(p_aif, "STREAM %d %d\n", SystemStream_Flag, program_stream_type);
  if (SystemStream_Flag == 1) {
    fprintf(p_aif, "PKTSIZ %d\n", TransportPacketSize);
    fprintf(p_aif, "VPID %d\n", static_cast<int>(MPEG2_Transport_VideoPID));
  }
  const bool timed = SystemStream_Flag == 2 || SystemStream_Flag == 4;
  fprintf(p_aif, "RANGE %llu 0 %llu 0\n", static_cast<unsigned long long>(timed ? process.start_time : process.start_byte),
          static_cast<unsigned long long>(timed ? process.end_time : process.end_byte));
  fprintf(p_aif, "DEMUX %s\n", "");
  if (depth >= 0) write_depth(depth);
}

void write_depth(int depth) {
  if (Operation != 0 || !p_aif) return;
  fprintf(p_aif, "DEPTH %d\n", depth);
}

void write_aspect_colorimetry(int aspect_w, int aspect_h, int matrix, int transfer, int primaries) {
  ar1 = aspect_w;
  ar2 = aspect_h;
  if (Operation != 0 || !p_aif) return;
  fprintf(p_aif, "ASPECT %d %d\n", aspect_w, aspect_h);
  fprintf(p_aif, "COLORIMETRY %d %d %d\n", matrix, transfer, primaries);
}

void write_trailer(bool hevc) {
  // A set damaged in place may be the first or the last: no set came to
  // tell it by the end of the input.
  if (VideoStream_Flag == 0 || VideoStream_Flag == 4) {
    settle_first_set();
    settle_set_suspect(nullptr);
  }
  list_damage();
  if (Operation != 0 || !p_aif) return;
  // The stream indexed is named where others were passed over, so that the
  // plugin passes them over too. Without the line every video packet is
  // the stream's, as in every program stream of one video stream.
  if (SystemStream_Flag == 3 && ps_other_video != 0) fprintf(p_aif, "\nVPID %d", MPEG2_Program_StreamID);
  fprintf(p_aif, "\nSIZE %d x %d ", Picture_Width, Picture_Height);
  fprintf(p_aif, "\nFPS %d / %d", fps_num, fps_den);
  fprintf(p_aif, "\nCODED %d", coded);
  if (!hevc) {
    fprintf(p_aif, "\nPLAYBACK %lld", playback_frames());
    if (FILM_Purity + VIDEO_Purity > 0) {
      float film = static_cast<float>(FILM_Purity) * 100.0f / static_cast<float>(FILM_Purity + VIDEO_Purity);
      fprintf(p_aif, "\n%.2f%% FILM", static_cast<double>(film));
    } else {
      fprintf(p_aif, "\n0.00%% FILM");
    }
  }
  fprintf(p_aif, "\nORDER %d", hevc && field_order == -1 ? 0 : field_order);
}

void close_index_file() {
  if (!p_aif) return;
  fprintf(p_aif, "\n");
  bool bad = ferror(p_aif) != 0;
  bad = fclose(p_aif) != 0 || bad;
  p_aif = nullptr;
  if (bad) {
    // A silently truncated index would pass for a complete one.
    printf("Error writing index file %s\n", output_file);
    ostrel_exit(1);
  }
}

// ------------------------------------------------------------------ rate and aspect rules

void snap_frame_rate(int num, int den) {
  if (num <= 0 || den <= 0) {
    fps_num = 25000;
    fps_den = 1000;
    Frame_Rate = 25;
    return;
  }
  struct Band {
    double lo;      // lo < r
    double hi;
    bool hi_closed; // r <= hi, else r < hi
    int n, d;
    double rate;
  };
  static const Band bands[] = {
      {59.98, 60, true, 60000, 1000, 60},
      {59, 60, false, 60000, 1001, 60000.0 / 1001},
      {29.98, 30, true, 30000, 1000, 30},
      {29, 30, false, 30000, 1001, 30000.0 / 1001},
      {24.98, 25, true, 25000, 1000, 25},
      {23.98, 24, true, 24000, 1000, 24},
      {23, 24, false, 24000, 1001, 24000.0 / 1001},
  };
  double r = static_cast<double>(num) / static_cast<double>(den);
  for (const Band& b : bands) {
    if (r > b.lo && (b.hi_closed ? r <= b.hi : r < b.hi)) {
      fps_num = b.n;
      fps_den = b.d;
      Frame_Rate = b.rate;
      return;
    }
  }
  fps_num = num;
  fps_den = den;
  Frame_Rate = r;
}

u64 gcd64(u64 a, u64 b) {
  while (b != 0) {
    const u64 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

bool sar_from_idc(int idc, int* w, int* h) {
  static const int table[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                   {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                   {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
  if (idc < 0 || idc >= 17) return false;
  *w = table[idc][0];
  *h = table[idc][1];
  return true;
}
