// Raw and program-stream byte readers.
#include "ps.h"

#include "decode.h"
#include "index.h"
#include "pes.h"

int GetRawByte(unsigned char* byte) {
  if (Rdptr >= Buffer + Read && RefillBuffer() < 0) return -1;
  *byte = *Rdptr++;
  return 0;
}

// Passes over n bytes of the stream, within the buffer where they are there.
static int skip_bytes(u32 n) {
  while (n > 0) {
    if (Rdptr >= Buffer + Read && RefillBuffer() < 0) return -1;
    u32 avail = static_cast<u32>(Buffer + Read - Rdptr);
    u32 take = avail < n ? avail : n;
    Rdptr += take;
    n -= take;
  }
  return 0;
}

static int read_u16(u32* v) {
  unsigned char a, b;
  if (GetRawByte(&a) < 0 || GetRawByte(&b) < 0) return -1;
  *v = (static_cast<u32>(a) << 8) | b;
  return 0;
}

// Header of a video PES packet of length L, read after its length field.
// Returns the bytes of the header consumed, or -1 at end of input, and the
// PTS and DTS the header carries in *times (kNoTime when none). A header
// that claims more than the packet holds yields consumed > L: no payload.
static int video_pes_header(u32 L, u32* consumed, PesTimes* times) {
  *times = PesTimes{};
  unsigned char b;
  u32 used = 0;
  if (program_stream_type != 5) {
    // MPEG-2 form (the form of every type but an MPEG-1 system stream).
    if (GetRawByte(&b) < 0) return -1;
    used = 1;
    if ((b & 0xC0) != 0x80) {
      *consumed = L + 1;  // not a valid header: the whole packet is passed over
      return L > used ? skip_bytes(L - used) : 0;
    }
    unsigned char flags2, H;
    if (GetRawByte(&flags2) < 0 || GetRawByte(&H) < 0) return -1;
    used = 3;
    if (used + H > L) {
      *consumed = L + 1;
      return L > used ? skip_bytes(L - used) : 0;
    }
    // The PTS and DTS lead the header data when the flags announce them
    // (read in place where the header data lies in the buffer).
    if (!(flags2 & 0x80)) {  // PTS_DTS_flags 0 (or 1, forbidden): no times
      if (skip_bytes(H) < 0) return -1;
    } else if (Rdptr + H <= Buffer + Read) {
      *times = PesHeaderTimes(flags2, Rdptr, H);
      Rdptr += H;
    } else {
      unsigned char fields[10] = {};
      const u32 held = H < sizeof fields ? H : static_cast<u32>(sizeof fields);
      for (u32 i = 0; i < held; i++)
        if (GetRawByte(&fields[i]) < 0) return -1;
      if (skip_bytes(H - held) < 0) return -1;
      *times = PesHeaderTimes(flags2, fields, H);
    }
    *consumed = used + H;
    return 0;
  }
  // MPEG-1 form: stuffing, optional STD buffer fields, then the timestamp flags.
  for (;;) {
    if (used >= L) {
      *consumed = L + 1;
      return 0;
    }
    if (GetRawByte(&b) < 0) return -1;
    used++;
    if (b != 0xFF) break;
  }
  if ((b & 0xC0) == 0x40) {
    if (used + 2 > L) {
      *consumed = L + 1;
      return skip_bytes(L - used);
    }
    if (skip_bytes(1) < 0 || GetRawByte(&b) < 0) return -1;
    used += 2;
  }
  u32 more = 0;
  if ((b & 0xF0) == 0x20) more = 4;
  else if ((b & 0xF0) == 0x30) more = 9;
  if (used + more > L) {
    *consumed = L + 1;
    return skip_bytes(L - used);
  }
  unsigned char rest[9];
  for (u32 i = 0; i < more; i++)
    if (GetRawByte(&rest[i]) < 0) return -1;
  if (more > 0) *times = Mpeg1PacketTimes(b, rest);
  *consumed = used + more;
  return 0;
}

int GetPSByte(unsigned char* byte) {
  if (payload_bytes == 0 && NextPSPayload() < 0) return -1;
  payload_bytes--;
  return GetRawByte(byte);
}

// The start-code scan: shifts four bytes into *code, then more until its
// first three bytes are 00 00 01, taking them straight from Buffer while
// they last (it passes over the rest of every pack header). *passed counts
// the bytes shifted in after the first four: those before the start code
// found. 0, or -1 at the end of input.
static int scan_code(u32* code, u32* passed) {
  u32 c = 0xFFFFFFFF;
  int first = 4;  // bytes taken whatever they are
  *passed = 0;
  for (;;) {
    if (Rdptr >= Buffer + Read) {
      unsigned char b;
      if (GetRawByte(&b) < 0) return -1;
      c = (c << 8) | b;
      if (first > 0)
        first--;
      else
        ++*passed;
    } else {
      const unsigned char* p = Rdptr;
      const unsigned char* const end = Buffer + Read;
      for (; first > 0 && p < end; first--) c = (c << 8) | *p++;
      if (first == 0) {
        const unsigned char* const from = p;
        while ((c & 0xFFFFFF00) != 0x00000100 && p < end) c = (c << 8) | *p++;
        *passed += static_cast<u32>(p - from);
      }
      Rdptr = const_cast<unsigned char*>(p);
    }
    if (first == 0 && (c & 0xFFFFFF00) == 0x00000100) {
      *code = c;
      return 0;
    }
  }
}

// Where the next start code is due: right after the last packet passed
// over by its length, unless bytes that are no packet were lost or damaged.
// Held as the offset in its file (and the file), or after a pack header by
// its length; none after a system header, whose rest the scan passes over
// (its length is not relied on). A scan that passes bytes over
// from there has met damage, zero bytes too (no stuffing of the system
// layer is zeros: a pack follows a packet at once, and a run of zeros where
// a pack stood hides whole packs, whose pictures are lost); one from
// elsewhere (after a seek) has not.
static u64 code_due_offset = ~0ULL;
static int code_due_file = -1;

static void expect_code_at(const unsigned char* at) {
  code_due_offset = static_cast<u64>(at - Buffer) + Buffer_Physical;
  code_due_file = CurrentFile;
}

// After a scan that passed `passed` bytes over and left Rdptr behind the
// start code found: whether it began where a start code was due (and found
// there bytes that are no start code, or one that is none of a pack, a
// packet or the end).
static bool passed_damage(u32 passed) {
  const u64 code_at = static_cast<u64>(Rdptr - Buffer) + Buffer_Physical - 4;
  return code_due_file == CurrentFile && code_at >= passed && code_at - passed == code_due_offset;
}

PsDamage ps_damage;
unsigned ps_other_video;

namespace {
// The video packet being read: where its payload begins, and whether its
// end, where that lies in the buffer, holds no start code of the system
// layer (where the scan will note damage).
u64 packet_payload_at = ~0ULL;
bool packet_end_damaged = false;
}  // namespace

bool ps_packet_cut(u64 position) {
  return SystemStream_Flag == 3 && packet_end_damaged && position >= packet_payload_at &&
         position < StreamPosition() + payload_bytes;
}

// Whether the four bytes at p are a start code of the system layer (a
// pack, a system header, a packet or the end).
static bool system_code_at(const unsigned char* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] >= 0xB9; }

// A packet start code found by passing bytes over (after damage, or after a
// seek) may be bytes of a damaged packet's payload: the packet it begins
// must end where a start code of the system layer stands (or zeros, damage
// again). Where both lie in the buffer and the end holds neither, it is no
// packet, and its length would pass real packets over as its payload; so
// too, right after damage, where its end lies past the end of the input.
static bool packet_ends_at_a_code(bool after_damage) {
  const size_t left = static_cast<size_t>(Buffer + Read - Rdptr);
  if (left < 2) return true;
  const size_t length = (static_cast<size_t>(Rdptr[0]) << 8) | Rdptr[1];
  if (left < 2 + length + 4) return !(after_damage && Read < READ_BLOCK && CurrentFile + 1 >= NumLoadedFiles);
  const unsigned char* const next = Rdptr + 2 + length;
  return system_code_at(next) || (next[0] == 0 && next[1] == 0 && next[2] == 0);
}

int NextPSPayload() {
  for (;;) {
    u32 code, passed;
    if (scan_code(&code, &passed) < 0) return -1;
    const bool damaged = (passed > 0 || code < 0x1B9) && code_due_offset != ~0ULL && passed_damage(passed);
    if (damaged) {
      const u64 at = StreamPosition() - 4;  // the start code after them
      if (ps_damage.places++ == 0) ps_damage.first = at;
      NoteDamage(at);
    }
    code_due_offset = ~0ULL;
    if (code < 0x1BA) continue;
    if (passed > 0 && code > 0x1BA && !packet_ends_at_a_code(damaged)) continue;
    if (code == 0x1BA) {
      unsigned char b;
      if (GetRawByte(&b) < 0) return -1;
      // The next start code is due after the pack header: 14 bytes and the
      // stuffing that its last byte counts (MPEG-2), or 12 (MPEG-1). Where
      // the header lies in the buffer it is passed over by that length
      // (its marker bits keep start codes out of it); else the scan passes
      // over its rest.
      const u32 in_buffer = static_cast<u32>(Buffer + Read - Rdptr);
      u32 rest = 0;  // of the header after b
      if ((b >> 6) == 1 && in_buffer >= 9) rest = 9 + (Rdptr[8] & 7);
      else if ((b >> 4) == 2) rest = 7;
      if (rest > 0 && rest <= in_buffer) {
        Rdptr += rest;
        expect_code_at(Rdptr);
      }
      continue;
    }
    u32 L;
    // One video stream is indexed: the plugin is fed that stream alone, and
    // another's pictures, or times, taken among its own would make the
    // pictures of neither.
    const unsigned char id = static_cast<unsigned char>(code & 0xFF);
    const bool video = code >= 0x1E0 && code <= 0x1EF;
    const bool other_video = video && MPEG2_Program_StreamID != 0 && id != MPEG2_Program_StreamID;
    if (!video || other_video) {
      // Every other packet (system header, private streams, audio, padding,
      // the other video streams) is passed over by its length, so that its
      // bytes never pass for the video's.
      if (other_video) ps_other_video |= 1u << (id - 0xE0);
      if (read_u16(&L) < 0 || skip_bytes(L) < 0) return -1;
      if (code != 0x1BB) expect_code_at(Rdptr);
      continue;
    }
    if (read_u16(&L) < 0) return -1;
    u32 consumed;
    PesTimes times;
    if (video_pes_header(L, &consumed, &times) < 0) return -1;
    if (consumed >= L) continue;  // header fills (or overruns) the packet: nothing to deliver
    // The first packet whose header holds chooses the stream; a start code
    // read in damage seldom leads one (its end must meet a start code too).
    MPEG2_Program_StreamID = id;
    if (times.pts != kNoTime || pes_start_awaited) NotePesStart(StreamPosition(), times);
    payload_bytes = L - consumed;
    Rdmax = Rdptr + payload_bytes;
    expect_code_at(Rdmax);
    packet_payload_at = StreamPosition();
    packet_end_damaged = size_t{payload_bytes} + 4 <= static_cast<size_t>(Buffer + Read - Rdptr) &&
                         !system_code_at(Rdptr + payload_bytes);
    return 0;
  }
}
