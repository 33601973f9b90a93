// Indexing driver (codec probe, analysis reset, picture loop, end of run) and
// the writer of the index file's head, keyword header and trailer, shared by
// the four codec analyses.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <unordered_set>
#include <utility>
#include <vector>

#include "global.h"
#include "pes.h"

// ---- driver
void SetVideoType();                 // probes the first units; sets VideoStream_Flag, may exit
void init_indexing();                // resets the analysis state of all codecs
[[noreturn]] void Index(int mode);   // runs the codec's index routine, writes script/report, exits
int read_new_picture();              // 1 after a completed picture, 0 at end of input or range
// Before anything is written: 1, with the reason printed, when a file that
// the run writes (the index, the report, the chapters file, the script) is
// one it reads (an input, the playlist, its clips) or another it writes
// (also through a link, or a link to a file not yet made), or the script
// template is one the run writes; else 0. The chapters file counts where
// open_via_mpls says it will be written.
int check_written_names();
// Ends a run that cannot give a usable index: prints the message (printf
// format, a line end is added), removes the index file this run created (a
// partial index must not pass for a complete one) and exits with status 1.
[[noreturn]] void abandon_index(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A transport stream's program table that moves the video to a stream of
// codec (numbered as VideoStream_Flag) in file: another codec than the
// detected one is refused as a later file of it is, by name.
void refuse_switched_codec(int file, int codec);
// A program table that gives the video's PID the stream type of codec after
// where the tables before gave codec before (both numbered as
// VideoStream_Flag): the video changes codec in place, refused as above by
// the codec that is not the detected one.
void refuse_changed_codec(int file, int before, int after);
// Removes the index file this run created unless the run got past its
// end-of-run checks; ostrel_exit calls it for every failed run.
void discard_unfinished_index();
void OutputProgress(int percent);    // "%d\r", "100\n" at the end, nothing for negatives
// "\n<ndx>:<word>" and " <value>" for each value, to the index file as
// fprintf's %d and %lld write them: the lines written once per picture,
// where reading a format costs more than the writing.
void write_picture_line(int ndx, const char* word, std::initializer_list<long long> values);
// The order count of a picture shown at time t among pictures of one run of
// counts whose times and counts are known: interpolated between the nearest
// shown before and after it, else extrapolated from the two nearest on its
// side (times rounded by the container are allowed for). False where no
// count fits: fewer than two pictures, a picture of the same time, or a
// count that is not strictly between its neighbours' or is taken.
bool OrderCountAtTime(const std::vector<std::pair<u64, int>>& known, u64 t, int* count);
int progress_percent();              // position of the read pointer as a share of the input

// ---- index file writer (nothing is written while Operation != 0)
// Creates output_file and writes the head: magic line, program directory,
// one line per input file. On failure prints "Error opening index file %s\n"
// and exits with fail_status.
void write_index_head(const char* magic, int fail_status);
// DEVICE, DECODE_MODES, STREAM, PKTSIZ/VPID (transport streams), RANGE, DEMUX, DEPTH;
// a negative depth leaves DEPTH to write_depth, for a stream whose depth its
// first parameter set tells (nothing stands between DEPTH and ASPECT).
void write_keyword_header(int depth);
void write_depth(int depth);
// "ASPECT %d %d\n" then "COLORIMETRY %d %d %d\n"; records ar1/ar2.
void write_aspect_colorimetry(int aspect_w, int aspect_h, int matrix, int transfer, int primaries);
// SIZE, FPS, CODED, then for every codec but HEVC PLAYBACK and FILM, then ORDER.
void write_trailer(bool hevc);
// Final line feed and close.
void close_index_file();

// ---- damage and lost slots
// Where reading met damage (a transport-stream counter gap, at the position
// of the packet after it; a program stream's bytes that are no packet, at
// the start code after them; a Matroska stretch passed over or a frame lost
// to it, at the time of the frame; a Matroska frame without a readable
// picture header, at its time): from here on the writer fills gaps in the
// presentation times with lost slots. The position is listed in the index
// as "DAMAGE <position>" before the next picture line written (or the
// trailer), once and in stream order. (An SPS damaged in place is told
// only when the set after it comes, or the input ends: it is listed after
// the pictures of its group.)
void NoteDamage(u64 position);
// The same where Matroska input's bytes were passed over (a stretch the
// reader skipped, a frame lost to it): whole pictures may be missing there.
// Other damage in Matroska input lies inside frames that were read, each
// of which keeps its place by its time, so the only pictures missing next
// to it are those the analysis leaves out.
void NoteDamagePassedOver(u64 position);
extern unsigned damage_places;  // NoteDamage calls in the run: places where reading met damage
// The stream's own numbering of its pictures (AVC frame_num and order
// counts, HEVC order counts and reference picture sets, MPEG-2 temporal
// references) breaks before the picture that begins at position (AVC,
// HEVC: its first slice; MPEG-2: its access unit), which no damage noted
// since the picture before explains: pictures were lost whole where the
// container shows no gap (16 transport packets of the video or a multiple
// of 16, whole packs of a program stream). Damage as NoteDamage notes it,
// but the PES packets read keep their times (those lost were lost whole).
// Followed only where PES times give lost pictures their slots (transport
// and program streams) and the run indexes.
bool numbering_followed();
void NoteNumberingBreak(u64 position);
// The access unit of the picture being read begins at position, its first
// slice, not where the units before it began: its numbering showed pictures
// lost before it, and those units (parameter sets, messages) may be a lost
// picture's, in a packet before the loss whose time is that picture's.
void access_unit_begins(u64 position);
extern unsigned numbering_breaks;    // NoteNumberingBreak calls in the run
extern u64 first_numbering_break;    // the position of the first
// Whether two stream positions lie in one input file (of several read back
// to back, each of which begins its numbering anew).
bool same_input_file(u64 earlier, u64 later);
// The order counts of the pictures followed since the numbering began anew,
// the oldest beyond kKept forgotten (in decode order): the numbering's test
// that no count repeats.
class RecentCounts {
 public:
  static constexpr size_t kKept = 4096;
  bool holds(int32_t count) const { return held_.count(count) != 0; }
  bool forgot() const { return forgot_; }  // counts were forgotten
  void add(int32_t count);
  void clear();

 private:
  std::unordered_set<int32_t> held_;
  std::vector<int32_t> order_;  // the same counts, a ring of kKept
  size_t next_ = 0;
  bool forgot_ = false;
};
// A parameter set's NAL unit (header on, emulation prevention bytes in
// place) holds a run of zeros that emulation prevention keeps out of every
// NAL unit (00 00 00, 00 00 01, 00 00 02) before its last nonzero byte:
// its bytes were zeroed or lost, and the set is damage, not taken up.
bool parameter_set_damaged(const unsigned char* unit, u32 length);
// ---- parameter sets damaged in place
// The last sequence parameter set read is one that decoders refuse (AVC:
// parset.h; HEVC: one whose parse failed); read_new_picture clears it
// before each unit and, where it is set after one, notes the set: where the
// next set takes it back, it is damage in place.
extern bool sps_refused_by_decoders;
// AVC: the set at position (Matroska, MP4: of the frame at that time),
// left out for a value that the order count cannot follow, is on trial as
// damage in place: it is the last set read, a few bits off the one before,
// and the next set is yet to tell (the set before it stays in force
// meanwhile).
bool set_on_trial(u64 position);
// Refuses the run for such a set that is no damage in place (or that no
// set before it stands in for): "ERROR: the sequence parameter set at
// position P (FILE, byte O) holds <value>, ...", no index.
[[noreturn]] void refuse_unusable_set(u64 position, const char* value);
// What an SPS unit gives its pictures, read by itself: the analysis takes
// it (stored and followed), decoders refuse it, and the displayed size,
// chroma format and bit depth (0 where not taken).
struct SetFormat {
  bool taken = false, refused = false;
  int width = 0, height = 0, chroma = 0, depth = 0;
};
// AVC and HEVC in byte streams, before the pass: whether the first
// sequence parameter set is damage in place, told by the sets after it
// (index.cpp says how). Reads ahead of the pass, then seeks back to its
// start and resets the analysis (init_indexing).
void judge_first_set();
// The bytes (after the start code, emulation prevention in place, as
// unit_bytes gives them) that the analysis reads in place of the unit at
// position, where that unit is the first set found damaged; else null.
const std::vector<unsigned char>* set_in_place_of(const NALU_t* unit, u64 position);
// Whether the index lists the SPS unit at position: all but a first set
// damaged in place that decoders refuse (Pemmick begins with the next
// listed set, as the analysis read the first group with it).
bool set_listed(const NALU_t* unit, u64 position);

// The time of a picture whose access unit begins at position (a byte
// position; Matroska: the frame's time, passed as the position), asked for
// once per picture in decode order. In a transport or program stream the
// first decode time after damage also tells how many pictures went missing
// there in decode order (against the steps of the decode times before): no
// more lost slots than that are written, so that pictures that the end of a
// recording cut off, shown between those read, are not taken for lost
// (unless NotePicturesCut counts them).
u64 picture_time(u64 position);
// The position of the access unit that the AVC, HEVC and MPEG-2 units read
// last belong to (its first unit that is no part of the picture before it).
u64 access_unit_position();
// Two pictures written one after the other, with nothing lost between them
// that the analysis knows of: the later must not have the earlier time.
// Where it has, the container's times are no presentation times (decode
// times written as block times, say), and no lost slot is written.
void check_display_order(u64 earlier, u64 later);
// Whether a picture of time `earlier` is shown at least half a frame
// before one of time `later` (the two less than ten seconds apart); false
// where either has no time.
bool shown_before(u64 earlier, u64 later);
// A time moved by the given number of pictures (negative: earlier) at the
// spacing of the pictures written so far (a frame of the declared rate while
// they show none), in the container's unit; kNoTime stays. For a picture
// whose own time was lost with its PES header, from a neighbour's and their
// distance in display order.
u64 time_moved(u64 time, int pictures);
// Before each picture line, in display order, with the picture's time
// (kNoTime for none) and the fields it shows (2 a frame; 3 with a field
// repeated, 4 and 6 with the frame doubled or tripled). After damage, where
// the time comes later than the pictures before it fill (by the spacing
// those pictures' own times have, learnt from them: per field where the
// times count their repeats, else per picture), lines "<ndx>:LOST" stand
// for the frames that the pictures lost there show, one a frame: only in a
// gap within eight frames (a second at most) of the times next to the
// damage, at most what the gap holds, none while no spacing is known (or a
// frame would last under a millisecond). A picture up to a second earlier
// than the one before it is shown out of its place and takes a slot after
// it; a longer step back or a gap of over ten seconds begins a new time
// base. Also writes the DAMAGE lines due.
// `order`: the picture's order count (AVC, HEVC; MPEG-2 its temporal
// reference), from which a picture without a time takes one (INT64_MIN
// for none), and `order_wrap`, the rise after which the counts come round
// to the same values (0 where unknown; slots.h).
// `span`: the parities of the first and last field the picture shows,
// where the stream says. Fields alternate: where a picture with a repeated
// field has been written by then, a run of lost slots between a picture
// whose last field has the parity of the next one's first shows an odd
// number of fields, one of its pictures three (PLAYBACK counts the field).
enum FieldParity { kNoField = -1, kBottomField = 0, kTopField = 1 };
struct FieldSpan {
  int first = kNoField, last = kNoField;
};
void write_lost_slots(u64 time, int fields = 2, long long order = INT64_MIN, FieldSpan span = {},
                      long long order_wrap = 0);
// The order counts of the pictures written from here on are not comparable
// with those before (damage may have taken the picture that began them).
void order_counts_begin_anew();
// Whether damage was noted after position `from` and up to `to` (among the
// last places noted).
bool damage_between(u64 from, u64 to);
// Whether damage was noted after position `from`, also ahead of the
// picture being read (a reader notes damage where it finds it, which may
// lie past the bytes it lost: a break of the numbering there is that
// damage's).
inline bool damage_after(u64 from) { return damage_between(from, ~0ULL); }
extern int lost_slots;               // LOST lines written; PLAYBACK counts them, CODED does not
// The frames the recording plays: coded pictures, their repeats and the
// lost slots with the fields they show.
long long playback_frames();
// Pictures shown before the last one read and coded after it, that the
// end of the input cut off: the next write_lost_slots may give them their
// slots, as it does pictures lost in damage, where the time of the picture
// it is called for shows them missing.
void NotePicturesCut(long long pictures);

// ---- frame rate and aspect rules
// Snaps num/den to a standard rate; sets fps_num, fps_den and Frame_Rate.
// A zero or negative term gives 25000/1000.
void snap_frame_rate(int num, int den);
// Matroska input whose track has a frame duration: snaps that rate (in
// thousandths) in place of the stream's own and returns true.
bool snap_matroska_rate();
// Greatest common divisor; gcd64(a, 0) is a.
u64 gcd64(u64 a, u64 b);
// H.264 Table E-1 / H.265 Table E.1 for idc 0..16; false for other values.
bool sar_from_idc(int idc, int* w, int* h);
