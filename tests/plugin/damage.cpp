#include "damage.h"

#include <algorithm>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "decodecheck.h"
#include "plugintest.h"
#include "testutil.h"

namespace dc {

int VideoPid(const std::vector<uint8_t>& bytes) {
  std::map<int, int> per_pid;
  for (size_t p = 0; p + 188 <= bytes.size(); p += 188) ++per_pid[(bytes[p + 1] & 0x1F) << 8 | bytes[p + 2]];
  return std::max_element(per_pid.begin(), per_pid.end(), [](const auto& x, const auto& y) { return x.second < y.second; })
      ->first;
}
int PidOf(const std::vector<uint8_t>& bytes, size_t p) { return (bytes[p + 1] & 0x1F) << 8 | bytes[p + 2]; }

void PrintTo(const DamagedTs& s, std::ostream* os) { *os << s.name; }

const std::vector<DamagedTs>& DamagedTsStreams() {
  static const std::vector<DamagedTs> streams = {
      {"AVC_IDR", "k40.ts",
       [](const std::string& path) {
         return H264(path, 120, "-s 176x144 -x264-params keyint=40:min-keyint=40:scenecut=0:bframes=3 -f mpegts");
       }},
      {"AVC_x264", "x264.ts", [](const std::string& path) { return H264(path, 120, "-s 176x144 -f mpegts"); }},
      {"AVC_open", "open.ts",
       [](const std::string& path) {
         return H264(path, 120,
                     "-s 176x144 -x264-params open-gop=1:keyint=24:min-keyint=24:scenecut=0:bframes=3:"
                     "b-adapt=0:b-pyramid=none -f mpegts");
       }},
      {"MPEG2", "g12.ts", [](const std::string& path) { return pt::MakeMpeg2(path, 120, "-s 176x144 -f mpegts"); }},
      {"HEVC", "k20.ts",
       [](const std::string& path) {
         return Hevc(path, 120, "-s 176x144 -x265-params log-level=error:keyint=20:min-keyint=20:bframes=3 -f mpegts");
       }},
  };
  return streams;
}

std::vector<uint8_t> DropPackets(const std::vector<uint8_t>& bytes, int pid, size_t from, int count) {
  std::vector<uint8_t> b;
  b.reserve(bytes.size());
  bool in = false;
  int dropped = 0;
  for (size_t p = 0; p + 188 <= bytes.size(); p += 188) {
    if (PidOf(bytes, p) == pid) {
      if (p == from) in = true;
      else if (in && (count < 0 ? (bytes[p + 1] & 0x40) != 0 : dropped >= count)) in = false;
      if (in) {
        ++dropped;
        continue;
      }
    }
    b.insert(b.end(), bytes.begin() + long(p), bytes.begin() + long(p + 188));
  }
  return b;
}

void TsDamagedCopies(const std::string& ts, std::vector<DamagedCopy>* out) {
  const std::vector<uint8_t> bytes = tu::read_file(ts);
  const int video = VideoPid(bytes);
  const size_t at = bytes.size() * 2 / 5 / 188 * 188;
  const struct {
    const char* name;
    int dropped;
    bool from_start;
    char lost;
  } cases[] = {{"1 packet dropped", 1, false, 0},
               {"5 packets dropped", 5, false, 0},
               {"50 packets dropped", 50, false, 0},
               {"4 KB zeroed", 0, false, 0},
               {"the first 2 packets of a picture dropped", 2, true, 0},
               {"the first 6 packets of a picture dropped", 6, true, 0},
               {"a B picture lost", 0, true, 'B'},
               {"a P picture lost", 0, true, 'P'},
               {"an I picture lost", 0, true, 'I'},
               {"the P picture that ends a group lost, and the start of the picture after it", 0, true, 'E'}};
  const auto probed = tu::ffprobe_frames(ts);
  // (A stream of one group, as one of periodic intra refresh, has no I
  // picture after its first to lose.)
  const bool one_group = std::count_if(probed.begin(), probed.end(), [](const std::map<std::string, std::string>& f) {
                           return f.count("pict_type") && f.at("pict_type") == "I";
                         }) <= 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (one_group && (c.lost == 'I' || c.lost == 'E')) continue;
    std::vector<uint8_t> b;
    uint64_t after = 0;
    int lost_slot = -1;
    if (c.lost) {
      // The packets of the picture's PES packet: from the one ffprobe gives
      // as its position to the next that starts a PES packet of the video.
      auto position = [](const std::map<std::string, std::string>& f, const char* type) -> size_t {
        const auto t = f.find("pict_type"), pos = f.find("pkt_pos");
        return t == f.end() || pos == f.end() || t->second != type ? 0 : size_t(std::stoull(pos->second));
      };
      size_t from = 0;
      for (size_t i = 0; i < probed.size(); ++i) {
        const size_t p = position(probed[i], c.lost == 'E' ? "I" : std::string(1, c.lost).c_str());
        if (p >= at) {
          from = p;
          lost_slot = int(i);
          break;
        }
      }
      if (c.lost == 'E') {
        const size_t intra = from;
        from = 0;
        for (const auto& f : probed)
          if (position(f, "P") < intra) from = std::max(from, position(f, "P"));
        lost_slot = -1;
      }
      ASSERT_GT(from, 0u) << "no " << c.lost << " picture after " << at;
      bool in = false;
      int starts = 0;  // PES packets begun since `from`
      for (size_t p = 0; p + 188 <= bytes.size(); p += 188) {
        if (PidOf(bytes, p) == video) {
          if (p == from) in = true;
          else if (in && (bytes[p + 1] & 0x40) && ++starts > (c.lost == 'E' ? 1 : 0)) in = false;
          if (in && c.lost == 'E' && starts == 1 && !(bytes[p + 1] & 0x40)) in = false;
          if (in) {
            if (after == 0) after = b.size();
            continue;
          }
        }
        b.insert(b.end(), bytes.begin() + long(p), bytes.begin() + long(p + 188));
      }
      ASSERT_LT(b.size(), bytes.size()) << "no packet at " << from;
    } else if (c.dropped == 0) {
      b = bytes;
      std::fill(b.begin() + long(at), b.begin() + long(at + 4096), 0);
      after = at + 4096;
    } else {
      int dropped = 0;
      bool started = !c.from_start;
      for (size_t p = 0; p + 188 <= bytes.size(); p += 188) {
        if (p >= at && PidOf(bytes, p) == video && (bytes[p + 1] & 0x40)) started = true;
        if (p >= at && started && dropped < c.dropped && PidOf(bytes, p) == video) {
          if (dropped++ == 0) after = b.size();
          continue;
        }
        b.insert(b.end(), bytes.begin() + long(p), bytes.begin() + long(p + 188));
      }
    }
    const std::string damaged =
        ts + "_" + std::to_string(c.dropped) + (c.from_start ? "s" : "") + (c.lost ? std::string(1, c.lost) : "") + ".ts";
    tu::write_file(damaged, b);
    out->push_back({c.name, damaged, c.dropped, c.from_start, c.lost, after, lost_slot});
  }
}

size_t PacketFrom(const std::vector<uint8_t>& bytes, int pid, size_t at) {
  for (size_t p = at / 188 * 188; p + 188 <= bytes.size(); p += 188)
    if (PidOf(bytes, p) == pid) return p;
  return bytes.size();
}

void PrintTo(const InterlacedDamage& d, std::ostream* os) { *os << d.name; }

const std::vector<InterlacedDamage>& InterlacedDamageCases() {
  static const std::vector<InterlacedDamage> cases = {
      {"MBAFF_IntraZeroed", "mbaff_z.ts", 352, 288, 120,
       "-frames:v 120 -pix_fmt yuv420p -c:v libx264 -bf 3 -qp 8 "
       "-x264-params interlaced=1:tff=1:keyint=25:min-keyint=25:scenecut=0 -f mpegts",
       3, true},
      {"MBAFF_LastIdrLostPackets", "mbaff_l.ts", 176, 144, 120,
       "-frames:v 120 -pix_fmt yuv420p -c:v libx264 -bf 3 -qp 8 "
       "-x264-params interlaced=1:tff=1:keyint=25:min-keyint=25:scenecut=0 -f mpegts",
       -1, false},
      {"HEVC_LastCraLostPackets", "cra_l.ts", 176, 144, 250,
       "-frames:v 250 -pix_fmt yuv420p -c:v libx265 "
       "-x265-params log-level=error:keyint=25:min-keyint=25:scenecut=0:bframes=3 -f mpegts",
       -1, false},
  };
  return cases;
}

void MakeInterlacedDamage(const InterlacedDamage& d, const std::string& dir, std::vector<std::vector<uint8_t>>* intact,
                          std::string* damaged, std::string* what) {
  const std::string ts = dir + d.file;
  ASSERT_TRUE(tu::ffmpeg("-f lavfi -i testsrc2=size=" + std::to_string(d.width) + "x" + std::to_string(d.height) +
                         ":rate=25 " + d.encode + " " + tu::q(ts)));
  *intact = Reference(ts, d.width, d.height, false, "-vsync passthrough");
  ASSERT_EQ(intact->size(), size_t(d.frames));
  std::vector<size_t> keys;
  for (const auto& f : tu::ffprobe_frames(ts)) {
    const auto key = f.find("key_frame"), pos = f.find("pkt_pos");
    if (key != f.end() && key->second == "1" && pos != f.end() && pos->second != "N/A")
      keys.push_back(size_t(std::stoull(pos->second)));
  }
  std::sort(keys.begin(), keys.end());
  ASSERT_GT(keys.size(), size_t(std::max(d.group, 3))) << d.name << ": groups by ffprobe's key frames";
  const size_t picture = d.group < 0 ? keys.back() : keys[size_t(d.group)];
  std::vector<uint8_t> bytes = tu::read_file(ts);
  const int video = VideoPid(bytes);
  const size_t from = PacketFrom(bytes, video, picture + 188);
  ASSERT_LT(from + 4096, bytes.size()) << d.name;
  if (d.zeroed)
    std::fill(bytes.begin() + long(from), bytes.begin() + long(from + 4096), 0);
  else
    bytes = DropPackets(bytes, video, from, 5);
  *damaged = ts + "_damaged.ts";
  tu::write_file(*damaged, bytes);
  *what = std::string(d.name) +
          (d.zeroed ? ", 4 KB zeroed in the picture at " : ", 5 packets lost in the picture at ") +
          std::to_string(picture);
}

bool RepeatedSetsStream(const std::string& path, bool hevc, const std::string& form, int frames) {
  const std::string group = std::to_string(kSetGroup);
  const std::string codec = hevc ? "-c:v libx265 -x265-params log-level=error:keyint=" + group + ":min-keyint=" +
                                       group + ":scenecut=0:open-gop=0:repeat-headers=1"
                                 : "-c:v libx264 -x264-params keyint=" + group + ":min-keyint=" + group + ":scenecut=0";
  const std::string format = form == "ts" ? "mpegts" : form == "ps" ? "vob" : hevc ? "hevc" : "h264";
  return tu::ffmpeg("-f lavfi -i testsrc2=size=192x108:rate=25 -frames:v " + std::to_string(frames) +
                    " -pix_fmt yuv420p " + codec + " -f " + format + " " + tu::q(path));
}

namespace {

// The intact file's pictures in stream order by ffprobe: file position of
// the PES packet, type, display number.
struct Probed {
  size_t pos, shown;
  std::string type;
};
std::vector<Probed> ProbedInStreamOrder(const std::string& path) {
  std::vector<Probed> v;
  const auto probed = tu::ffprobe_frames(path);
  for (size_t i = 0; i < probed.size(); ++i) {
    const auto t = probed[i].find("pict_type"), pos = probed[i].find("pkt_pos");
    if (t != probed[i].end() && pos != probed[i].end() && pos->second != "N/A")
      v.push_back({size_t(std::stoull(pos->second)), i, t->second});
  }
  std::sort(v.begin(), v.end(), [](const Probed& a, const Probed& b) { return a.pos < b.pos; });
  return v;
}

// The video packet that holds the start code of the first slice segment of
// the HEVC picture whose PES packet begins at `pes`; 0 for none.
size_t FirstSlicePacket(const std::vector<uint8_t>& bytes, int video, size_t pes) {
  std::vector<uint8_t> payload;
  std::vector<size_t> packet_of;
  for (size_t p = pes; p + 188 <= bytes.size(); p += 188) {
    if (PidOf(bytes, p) != video) continue;
    if (p != pes && (bytes[p + 1] & 0x40)) break;
    const int afc = (bytes[p + 3] >> 4) & 3;
    size_t o = 4 + (afc & 2 ? 1 + size_t(bytes[p + 4]) : 0);
    if (!(afc & 1) || o >= 188) continue;
    if (p == pes) o += 9 + size_t(bytes[p + o + 8]);
    for (; o < 188; ++o) {
      payload.push_back(bytes[p + o]);
      packet_of.push_back(p);
    }
  }
  for (size_t i = 0; i + 3 < payload.size(); ++i)
    if (payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1 && ((payload[i + 3] >> 1) & 63) <= 31)
      return packet_of[i];
  return 0;
}

// The bits of a NAL unit's payload, emulation prevention bytes removed;
// each bit's byte in the unit is kept.
struct SetBits {
  std::vector<uint8_t> bits;
  std::vector<size_t> byte;  // per bit: its byte's offset in the unit
  size_t at = 0;
  SetBits(const std::vector<uint8_t>& unit, size_t from) {
    int zeros = 0;
    for (size_t i = from; i < unit.size(); ++i) {
      if (zeros >= 2 && unit[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = unit[i] == 0 ? zeros + 1 : 0;
      for (int k = 7; k >= 0; --k) {
        bits.push_back((unit[i] >> k) & 1);
        byte.push_back(i);
      }
    }
  }
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 1) | (at < bits.size() ? bits[at++] : 0);
    return v;
  }
  uint32_t ue() {
    int z = 0;
    while (at < bits.size() && bits[at] == 0 && z < 32) ++at, ++z;
    ++at;
    return (uint32_t(1) << z) - 1 + u(z);
  }
};

// Places (indexes into SetBits) in an SPS (payload from its NAL header
// on), found by parsing it; -1 where not found.
struct SetPlaces {
  long chroma_last = -1;  // the last bit of chroma_format_idc's code
  long height = -1;       // the bit worth `worth` in the picture height
  bool height_set = false;  // that bit's value
  long aspect = -1;       // H.264: the bit worth 64 of aspect_ratio_idc
  // The first bit of the code of pic_order_cnt_type (H.264) or of
  // log2_max_pic_order_cnt_lsb_minus4 (HEVC).
  long order = -1;
};
SetPlaces PlacesInSet(const std::vector<uint8_t>& unit, bool hevc, uint32_t worth) {
  SetPlaces places;
  SetBits b(unit, hevc ? 2 : 1);
  if (hevc) {
    b.u(4);
    if (b.u(3) != 0) return places;  // sub-layers: not made here
    b.u(1);
    b.u(96);  // profile_tier_level of one layer
    b.ue();
    if (b.ue() == 3) b.u(1);
    places.chroma_last = long(b.at) - 1;
    b.ue();  // pic_width_in_luma_samples
  } else {
    const uint32_t profile = b.u(8);
    b.u(16);
    b.ue();
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
      if (b.ue() == 3) b.u(1);
      places.chroma_last = long(b.at) - 1;
      b.ue();
      b.ue();
      b.u(1);
      if (b.u(1)) return places;  // scaling matrices: not made here
    }
    b.ue();
    places.order = long(b.at);
    const uint32_t poc = b.ue();
    if (poc == 0) b.ue();
    if (poc == 1) return places;
    b.ue();
    b.u(1);
    b.ue();  // pic_width_in_mbs_minus1
  }
  // The height's code: z zeros, a one, z bits; its value less 2^z - 1 is
  // the z bits.
  const size_t start = b.at;
  b.ue();
  const size_t end = b.at;
  const size_t z = (end - start - 1) / 2;
  if (z == 0 || end > b.bits.size()) return places;
  for (size_t k = 0; k < z; ++k)
    if ((uint32_t(1) << k) == worth) {
      places.height = long(end - 1 - k);
      places.height_set = b.bits[end - 1 - k] != 0;
    }
  if (hevc) {
    if (b.u(1)) {  // conformance window
      b.ue();
      b.ue();
      b.ue();
      b.ue();
    }
    b.ue();  // bit_depth_luma_minus8
    b.ue();  // bit_depth_chroma_minus8
    places.order = long(b.at);
    return places;
  }
  if (!b.u(1)) b.u(1);  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  b.u(1);
  if (b.u(1)) {  // cropping
    b.ue();
    b.ue();
    b.ue();
    b.ue();
  }
  if (b.u(1) && b.u(1)) places.aspect = long(b.at) + 1;  // VUI with an aspect ratio
  return places;
}

}  // namespace

namespace {

// The NAL units of an elementary stream by a start-code scan: each from its
// start code (with a zero byte before it) to the next.
std::vector<std::vector<uint8_t>> NalUnits(const std::vector<uint8_t>& es) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k)
    units.emplace_back(es.begin() + long(starts[k]), k + 1 < starts.size() ? es.begin() + long(starts[k + 1]) : es.end());
  return units;
}

size_t HeaderAt(const std::vector<uint8_t>& unit) { return unit[2] == 1 ? 3 : 4; }

// The video stream's bytes in a file, each with its offset in the file: the
// payload of the video PID's packets (form "ts"), of the video PES packets
// between pack and system headers ("ps"), or the whole file ("es").
struct VideoBytes {
  std::vector<uint8_t> es;
  std::vector<size_t> at;
};
VideoBytes VideoStreamBytes(const std::vector<uint8_t>& bytes, const std::string& form) {
  VideoBytes v;
  auto take = [&](size_t from, size_t to) {
    for (size_t i = from; i < to && i < bytes.size(); ++i) {
      v.es.push_back(bytes[i]);
      v.at.push_back(i);
    }
  };
  if (form == "es") {
    take(0, bytes.size());
  } else if (form == "ts") {
    const int video = dc::VideoPid(bytes);
    for (size_t p = 0; p + 188 <= bytes.size(); p += 188) {
      if (dc::PidOf(bytes, p) != video) continue;
      const int afc = (bytes[p + 3] >> 4) & 3;
      size_t o = 4 + ((afc & 2) ? 1 + size_t(bytes[p + 4]) : 0);
      if (!(afc & 1) || o >= 188) continue;
      if (bytes[p + 1] & 0x40) o += 9 + size_t(bytes[p + o + 8]);  // the PES header
      take(p + o, p + 188);
    }
  } else {
    // 00 00 01 BA: a pack header (14 bytes and its stuffing); B9: the end
    // code; every other start code here begins a packet of 6 bytes and its length.
    for (size_t i = 0; i + 6 <= bytes.size();) {
      if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) {
        ++i;
        continue;
      }
      const uint8_t id = bytes[i + 3];
      if (id == 0xBA) {
        i += 14 + (i + 13 < bytes.size() ? bytes[i + 13] & 7 : 0);
        continue;
      }
      if (id == 0xB9) {
        i += 4;
        continue;
      }
      const size_t end = i + 6 + (size_t(bytes[i + 4]) << 8 | bytes[i + 5]);
      if ((id & 0xF0) == 0xE0 && i + 9 <= bytes.size()) take(i + 9 + bytes[i + 8], end);  // a video stream
      i = end;
    }
  }
  return v;
}
int UnitType(const std::vector<uint8_t>& unit, bool hevc) {
  const uint8_t b = unit[HeaderAt(unit)];
  return hevc ? (b >> 1) & 63 : b & 31;
}

// A copy of a unit (start code first, NAL header of `header` bytes) whose
// Exp-Golomb code at payload bit `at`, 0, becomes 1: two bits more, the
// stop bit and the byte alignment after them, emulation prevention anew.
std::vector<uint8_t> ZeroCodeToOne(const std::vector<uint8_t>& unit, size_t header, size_t at) {
  const size_t from = HeaderAt(unit) + header;
  std::vector<uint8_t> bits = SetBits(unit, from).bits;
  while (!bits.empty() && bits.back() == 0) bits.pop_back();
  if (bits.size() <= at + 1 || bits[at] != 1) return {};  // not ue(0), or no stop bit
  bits.pop_back();                                         // the stop bit
  bits[at] = 0;
  bits.insert(bits.begin() + long(at) + 1, {1, 0});  // 010: ue(1)
  bits.push_back(1);
  while (bits.size() % 8) bits.push_back(0);
  std::vector<uint8_t> out(unit.begin(), unit.begin() + long(from));
  int zeros = 0;
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t b = 0;
    for (size_t k = 0; k < 8; ++k) b = uint8_t(b << 1 | bits[i + k]);
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// The id a set carries: H.264 SPS after profile, flags and level; HEVC SPS
// after its profile, tier and level of one layer; PPS first.
uint32_t SetId(const std::vector<uint8_t>& unit, bool hevc, bool pps) {
  SetBits b(unit, HeaderAt(unit) + (hevc ? 2 : 1));
  if (!pps) b.u(hevc ? 104 : 24);
  return b.ue();
}

}  // namespace

bool TwoSetIdsStream(const std::string& path, bool hevc, bool two_parts, const std::string& form,
                     std::vector<std::string>* first_sets, std::vector<std::string>* all_sets) {
  const int sps_type = hevc ? 33 : 7, pps_type = hevc ? 34 : 8;
  // One part: 75 pictures from picture `skip` of the pattern on (H.264 with
  // SPS and PPS id `id`; x265 has no such choice: id 0).
  auto encode = [&](const std::string& out, int skip, int id) {
    const std::string codec =
        hevc ? "-c:v libx265 -x265-params log-level=error:keyint=25:min-keyint=25:scenecut=0:repeat-headers=1 -f hevc"
             : "-c:v libx264 -profile:v high -x264-params sps-id=" + std::to_string(id) +
                   ":keyint=25:min-keyint=25:scenecut=0 -f h264";
    return tu::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -vf trim=start_frame=" + std::to_string(skip) +
                      ",setpts=PTS-STARTPTS -frames:v 75 -pix_fmt yuv420p " + codec + " " + tu::q(out));
  };
  const std::string es = form == "es" ? path : path + ".es";
  const std::string first = es + ".1", second = es + ".2";
  if (!encode(first, 0, 1) || (two_parts && !encode(second, 75, 2))) return false;
  std::vector<std::vector<uint8_t>> a = NalUnits(tu::read_file(first)), out;
  // HEVC: a second SPS follows the PPS, as a VPS, SPS and PPS in a row tell
  // an elementary stream's codec.
  if (!two_parts) {
    std::vector<uint8_t> copy;
    for (const auto& u : a) {
      out.push_back(u);
      if (hevc && UnitType(u, hevc) == pps_type && !copy.empty()) out.push_back(copy);
      if (UnitType(u, hevc) != sps_type) continue;
      copy = u;
      const size_t id = HeaderAt(u) + 1 + 3;  // H.264: the byte after profile, flags and level
      if (hevc)
        copy = ZeroCodeToOne(u, 2, 104);
      else if ((u[id] >> 5) == 2)  // ue(1), 010: 011 is ue(2)
        copy[id] ^= 0x20;
      else
        copy.clear();
      if (copy.empty()) return false;
      if (!hevc) out.push_back(copy);
    }
  } else {
    std::vector<std::vector<uint8_t>> b = NalUnits(tu::read_file(second));
    if (hevc) {
      // The second part's SPS takes id 1, its PPS (id 0) names SPS 1.
      for (auto& u : b) {
        if (UnitType(u, hevc) == sps_type) u = ZeroCodeToOne(u, 2, 104);
        if (UnitType(u, hevc) == pps_type) u = ZeroCodeToOne(u, 2, 1);
        if (u.empty()) return false;
      }
    }
    auto first_of = [&](const std::vector<std::vector<uint8_t>>& units, int type) {
      for (const auto& u : units)
        if (UnitType(u, hevc) == type) return u;
      return std::vector<uint8_t>();
    };
    const std::vector<uint8_t> a_sps = first_of(a, sps_type), a_pps = first_of(a, pps_type);
    const std::vector<uint8_t> b_sps = first_of(b, sps_type), b_pps = first_of(b, pps_type);
    if (a_sps.empty() || a_pps.empty() || b_sps.empty() || b_pps.empty()) return false;
    // Every IDR access unit: its part's sets, then the other part's SPS and
    // (H.264; HEVC's PPS share an id: each part keeps its own) PPS.
    for (const auto& u : a) {
      out.push_back(u);
      if (UnitType(u, hevc) != pps_type) continue;
      out.push_back(b_sps);
      if (!hevc) out.push_back(b_pps);
    }
    for (const auto& u : b) {
      out.push_back(u);
      if (UnitType(u, hevc) != pps_type) continue;
      out.push_back(a_sps);
      if (!hevc) out.push_back(a_pps);
    }
  }
  std::vector<uint8_t> bytes;
  std::map<std::pair<int, uint32_t>, std::vector<uint8_t>> last;  // by kind and id
  first_sets->clear();
  all_sets->clear();
  for (const auto& u : out) {
    const int type = UnitType(u, hevc);
    if (type == sps_type || type == pps_type) {
      // An index position is the start code's, the stream's first unit's
      // zero byte before it included.
      const std::string line = std::string(type == sps_type ? "SPS " : "PPS ") +
                               std::to_string(bytes.size() + (u[2] == 1 || bytes.empty() ? 0 : 1));
      std::vector<uint8_t> payload(u.begin() + long(HeaderAt(u)), u.end());
      std::vector<uint8_t>& seen = last[{type, SetId(u, hevc, type == pps_type)}];
      if (seen != payload) first_sets->push_back(line);
      all_sets->push_back(line);
      seen = payload;
    }
    bytes.insert(bytes.end(), u.begin(), u.end());
  }
  tu::write_file(es, bytes);
  if (form == "es") return true;
  // Raw input has no times: every packet gets its count's (the decode's
  // order is the order counts').
  return tu::ffmpeg("-r 25 -f " + std::string(hevc ? "hevc" : "h264") + " -i " + tu::q(es) +
                    " -c copy -bsf:v setts=time_base=1/90000:dts=N*3600+7200:pts=N*3600+7200 -f mpegts " + tu::q(path));
}

namespace {

// The packets of `bytes` less the consecutive whole PES packets of PID
// `video` from the first picture of type `type` (ffprobe's, in stream
// order) at or after byte `at`, as few as total a multiple of 16 packets,
// the picture after them no I picture (whose numbering begins anew); empty
// where there is none such. *lost: the PES packets lost.
std::vector<uint8_t> DropWholePes16(const std::vector<uint8_t>& bytes, int video, const std::vector<Probed>& coded,
                                    const char* type, size_t at, size_t* lost) {
  std::vector<std::vector<size_t>> pes;  // the packets of each PES packet of the video
  for (size_t p = 0; p + 188 <= bytes.size(); p += 188) {
    if (PidOf(bytes, p) != video) continue;
    if ((bytes[p + 1] & 0x40) || pes.empty()) pes.emplace_back();
    pes.back().push_back(p);
  }
  std::map<size_t, std::string> type_at;
  for (const Probed& c : coded) type_at[c.pos] = c.type;
  for (size_t i = 0; i < pes.size(); ++i) {
    if (pes[i].front() < at || type_at[pes[i].front()] != type) continue;
    size_t total = 0, j = i;
    while (j + 1 < pes.size() && (total += pes[j].size()) % 16 != 0) ++j;
    if (total % 16 != 0 || j + 1 >= pes.size() || type_at[pes[j + 1].front()] == "I") continue;
    std::vector<uint8_t> b;
    for (size_t p = 0; p + 188 <= bytes.size(); p += 188)
      if (p < pes[i].front() || p > pes[j].back() || PidOf(bytes, p) != video)
        b.insert(b.end(), bytes.begin() + long(p), bytes.begin() + long(p + 188));
    *lost = j - i + 1;
    return b;
  }
  return {};
}

}  // namespace

void SlotKeepingCopies(const std::string& dir, std::vector<SlotCopy>* out) {
  // CRA pictures (open groups), one after a third of the file; IDR
  // pictures with two RADL pictures, the last one, whose loss begins the
  // order counts of the pictures after it anew while the decoder still
  // holds pictures of the group before.
  const struct {
    const char* file;
    const char* params;
    const char* irap;
    int lost;
    bool last;
  } hevc[] = {{"slot_cra.ts", "keyint=25:min-keyint=25:open-gop=1", "CRA", 2, false},
              {"slot_radl.ts", "radl=2:keyint=25:min-keyint=25:open-gop=0", "IDR", 3, true}};
  for (const auto& h : hevc) {
    const std::string ts = dir + h.file;
    ASSERT_TRUE(Hevc(ts, 100, std::string("-s 176x144 -x265-params log-level=error:") + h.params + " -f mpegts"));
    const std::vector<uint8_t> bytes = tu::read_file(ts);
    const int video = VideoPid(bytes);
    const std::vector<Probed> coded = ProbedInStreamOrder(ts);
    auto irap = std::find_if(coded.begin(), coded.end(),
                             [&](const Probed& c) { return c.type == "I" && c.pos >= bytes.size() / 3; });
    if (h.last)
      for (auto c = irap; c != coded.end(); ++c)
        if (c->type == "I") irap = c;
    ASSERT_NE(irap, coded.end());
    const size_t slice = FirstSlicePacket(bytes, video, irap->pos);
    ASSERT_GT(slice, irap->pos) << "the IRAP picture's first slice begins in a later packet than its access unit";
    const std::string damaged = ts + "_slice.ts";
    tu::write_file(damaged, DropPackets(bytes, video, slice, h.lost));
    out->push_back({"HEVC, " + std::to_string(h.lost) + " packets lost over the first slice of the " + h.irap +
                        " picture of frame " + std::to_string(irap->shown),
                    ts, damaged, coded.size()});
  }
  {
    const std::string ps = dir + "slot_ps.mpg";
    ASSERT_TRUE(pt::MakeMpeg2(ps, 100, "-s 176x144 -f vob"));
    std::vector<uint8_t> bytes = tu::read_file(ps);
    const size_t at = bytes.size() / 3 / 2048 * 2048 - 50;
    ASSERT_EQ(bytes[at + 50 + 3], 0xBA) << "a pack header";
    std::fill(bytes.begin() + long(at), bytes.begin() + long(at + 2048), 0);
    const std::string damaged = ps + "_zeroed.mpg";
    tu::write_file(damaged, bytes);
    out->push_back({"MPEG-2 PS, 2 KB zeroed over a pack header at " + std::to_string(at + 50), ps, damaged,
                    tu::ffprobe_frames(ps).size()});
  }
  {
    const std::string ts = dir + "slot_cut.ts";
    ASSERT_TRUE(pt::MakeMpeg2(ts, 100, "-s 176x144 -f mpegts"));
    const std::vector<uint8_t> bytes = tu::read_file(ts);
    const int video = VideoPid(bytes);
    const std::vector<Probed> coded = ProbedInStreamOrder(ts);
    size_t p = coded.size() - 1;
    while (p > 0 && !(coded[p].type == "P" && p + 1 < coded.size() && coded[p + 1].type == "B")) --p;
    ASSERT_GT(p, 0u);
    size_t end = coded[p + 1].pos;
    while (end + 188 <= bytes.size() && PidOf(bytes, end) != video) end += 188;
    end += 188;
    const std::string damaged = ts + "_cut.ts";
    tu::write_file(damaged, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(end)));
    out->push_back({"MPEG-2 TS cut by its end after the P picture of frame " + std::to_string(coded[p].shown) +
                        " and 1 packet of the B picture after it",
                    ts, damaged, coded[p].shown + 1});
  }
  // Soft pulldown: a lost picture leaves a slot for each frame that shows
  // it. 3:2 weaves frames of two pictures, and the lost pictures' fields
  // keep the cadence: where the fields around a run of slots do not
  // alternate, the run lost a picture of three fields.
  const struct {
    const char* pulldown;
    const char* says;
    int frames;  // of the 96 pictures
    const char* decode;
    int lost;  // packets
    const char* file;
  } pulldowns[] = {{"double", "every picture shown for 2 frames", 192, "-vsync cfr -r 48000/1001", 33, "double"},
                   {"triple", "every picture shown for 3 frames", 288, "-vsync cfr -r 72000/1001", 33, "triple"},
                   {"32", "3:2 pulldown", 120, "woven", 5, "32"},
                   {"32", "3:2 pulldown", 120, "woven", 33, "32_33"}};
  for (const auto& p : pulldowns) {
    const std::string ts = dir + "slot_pulldown_" + p.file + ".ts", y4m = ts + ".y4m";
    ASSERT_TRUE(tu::ffmpeg("-f lavfi -i testsrc2=size=176x144:rate=24000/1001 -frames:v 96 -pix_fmt yuv420p "
                           "-f yuv4mpegpipe " + tu::q(y4m)));
    ASSERT_EQ(tu::run(std::string("x264 --quiet --pulldown ") + p.pulldown +
                      " --keyint 24 --bframes 2 --demuxer y4m -o " + tu::q(ts + ".mkv") + " " + tu::q(y4m) + " 2>&1")
                  .status,
              0);
    ASSERT_TRUE(tu::ffmpeg("-i " + tu::q(ts + ".mkv") + " -c copy -f mpegts " + tu::q(ts)));
    const std::vector<uint8_t> bytes = tu::read_file(ts);
    const int video = VideoPid(bytes);
    const size_t from = PacketFrom(bytes, video, bytes.size() * 2 / 5);
    const std::string damaged = ts + "_lost.ts";
    tu::write_file(damaged, DropPackets(bytes, video, from, p.lost));
    out->push_back({std::string("H.264 TS, ") + p.says + ", " + std::to_string(p.lost) + " packets lost at " +
                        std::to_string(from),
                    ts, damaged, size_t(p.frames), p.decode});
  }
  // mpeg2enc's 3:2 flags (frame pictures; 160 lines split into fields of
  // whole macroblocks): the whole PES packet of the first B picture, and of
  // the first P picture, from 40 % of the file on whose loss the continuity
  // counters show (not 16 packets).
  const std::string m2v = dir + "slot_pulldown.m2v", ts = m2v + ".ts";
  ASSERT_TRUE(tu::ffmpeg("-f lavfi -i testsrc2=size=176x160:rate=24000/1001 -frames:v 96 -pix_fmt yuv420p "
                         "-f yuv4mpegpipe " + tu::q(m2v + ".y4m")));
  ASSERT_EQ(tu::run("mpeg2enc -v 0 -f 8 -p -g 12 -G 12 -R 2 -o " + tu::q(m2v) + " < " + tu::q(m2v + ".y4m") + " 2>&1")
                .status,
            0);
  ASSERT_TRUE(tu::ffmpeg("-fflags +genpts -r 30000/1001 -i " + tu::q(m2v) + " -c copy -f mpegts " + tu::q(ts)));
  const std::vector<uint8_t> bytes = tu::read_file(ts);
  const int video = VideoPid(bytes);
  const std::vector<Probed> coded = ProbedInStreamOrder(ts);
  for (const char* type : {"B", "P"}) {
    std::vector<uint8_t> lost;
    auto c = std::find_if(coded.begin(), coded.end(), [&](const Probed& p) {
      if (p.type != type || p.pos < bytes.size() * 2 / 5) return false;
      lost = DropPackets(bytes, video, p.pos, -1);
      return (bytes.size() - lost.size()) / 188 % 16 != 0;
    });
    ASSERT_NE(c, coded.end());
    const std::string damaged = ts + "_" + type + ".ts";
    tu::write_file(damaged, lost);
    SlotCopy copy{std::string("MPEG-2 TS, 3:2 pulldown, the PES packet of the ") + type + " picture of frame " +
                      std::to_string(c->shown) + " lost",
                  ts, damaged, 120, "woven"};
    copy.h = 160;
    out->push_back(copy);
  }
  // Losses that the continuity counters cannot show: whole PES packets of
  // 16n packets (the pictures' numbering shows them).
  const struct {
    const char* name;
    const char* file;
    bool (*make)(const std::string& path);
  } numbered[] = {
      {"H.264", "slot_16n_avc.ts",
       [](const std::string& path) {
         return H264(path, 60, "-s 176x144 -x264-params keyint=20:min-keyint=20:scenecut=0:bframes=3 -f mpegts");
       }},
      {"HEVC", "slot_16n_hevc.ts",
       [](const std::string& path) {
         return Hevc(path, 60, "-s 176x144 -x265-params log-level=error:keyint=20:min-keyint=20:open-gop=0 -f mpegts");
       }},
      {"MPEG-2", "slot_16n_mpeg2.ts",
       [](const std::string& path) { return pt::MakeMpeg2(path, 60, "-s 176x144 -f mpegts"); }},
  };
  for (const auto& n : numbered) {
    const std::string ts = dir + n.file;
    ASSERT_TRUE(n.make(ts)) << n.name;
    const std::vector<uint8_t> bytes = tu::read_file(ts);
    const std::vector<Probed> coded = ProbedInStreamOrder(ts);
    for (const char* type : {"I", "P"}) {
      size_t lost = 0;
      const std::vector<uint8_t> b = DropWholePes16(bytes, VideoPid(bytes), coded, type, bytes.size() * 2 / 5, &lost);
      ASSERT_FALSE(b.empty()) << n.name << ": no " << type << " picture to lose";
      const std::string damaged = ts + "_" + type + ".ts";
      tu::write_file(damaged, b);
      out->push_back({std::string(n.name) + " TS, " + std::to_string(lost) + " whole PES packets of " +
                          std::to_string((bytes.size() - b.size()) / 188) + " packets lost from " +
                          (type == std::string("I") ? "an I" : "a P") + " picture",
                      ts, damaged, coded.size()});
      if (n.file == std::string("slot_16n_avc.ts") && type == std::string("I")) {
        // The same as 192-byte packets (M2TS: a 4-byte arrival time before each).
        const auto m2ts = [](const std::vector<uint8_t>& f) {
          std::vector<uint8_t> o;
          for (size_t p = 0; p + 188 <= f.size(); p += 188) {
            const uint32_t t = static_cast<uint32_t>(p / 188 * 1000);
            o.insert(o.end(), {uint8_t(t >> 24 & 0x3F), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)});
            o.insert(o.end(), f.begin() + long(p), f.begin() + long(p + 188));
          }
          return o;
        };
        tu::write_file(ts + ".m2ts", m2ts(bytes));
        tu::write_file(damaged + ".m2ts", m2ts(b));
        out->push_back({out->back().name + ", as M2TS", ts + ".m2ts", damaged + ".m2ts", coded.size()});
      }
    }
  }
  {
    const std::string ps = dir + "slot_packs.mpg";
    ASSERT_TRUE(pt::MakeMpeg2(ps, 100, "-s 176x144 -f vob"));
    const std::vector<uint8_t> bytes = tu::read_file(ps);
    // (ffprobe gives the position of the pictures that begin a PES packet.)
    const std::vector<Probed> coded = ProbedInStreamOrder(ps);
    const auto pack = [&](size_t pos) { return pos / 2048 * 2048; };
    size_t i = 0;
    while (i + 3 < coded.size() && (coded[i].pos < bytes.size() * 2 / 5 || coded[i].type != "I")) ++i;
    ASSERT_LT(i + 3, coded.size());
    const size_t from = pack(coded[i].pos), to = pack(coded[i + 3].pos);
    ASSERT_TRUE(to > from && bytes[from + 3] == 0xBA && bytes[to + 3] == 0xBA) << "packs of 2048 bytes";
    std::vector<uint8_t> b(bytes.begin(), bytes.begin() + long(from));
    b.insert(b.end(), bytes.begin() + long(to), bytes.end());
    const std::string damaged = ps + "_cut.mpg";
    tu::write_file(damaged, b);
    out->push_back({"MPEG-2 PS, whole packs from " + std::to_string(from) + " to " + std::to_string(to) + " lost", ps,
                    damaged, tu::ffprobe_frames(ps).size()});
  }
}

std::vector<std::vector<uint8_t>> IntactFrames(const SlotCopy& c) {
  return c.decode == "woven" ? WovenFrames(c.intact, c.w, c.h) : Reference(c.intact, c.w, c.h, false, c.decode);
}

void DamagedSetCopies(const std::string& path, bool hevc, std::vector<DamagedSetCopy>* out) {
  const std::vector<uint8_t> bytes = tu::read_file(path);
  // The SPS units by a start-code scan: each up to the next start code.
  std::vector<std::pair<size_t, size_t>> sets;
  for (size_t i = 0; i + 5 < bytes.size(); ++i) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    const bool sps = hevc ? ((bytes[i + 3] >> 1) & 63) == 33 : (bytes[i + 3] & 31) == 7;
    if (!sps) continue;
    size_t end = i + 3;
    while (end + 2 < bytes.size() && !(bytes[end] == 0 && bytes[end + 1] == 0 && bytes[end + 2] <= 1)) ++end;
    sets.push_back({i + 3, end});
  }
  ASSERT_GE(sets.size(), 6u) << path << ": SPS units by a start-code scan";
  const std::vector<uint8_t> first(bytes.begin() + long(sets[0].first), bytes.begin() + long(sets[0].second));
  // Every group's SPS is the first one; in a program stream a pack header
  // may split one, where the encoder's output (its threads) put it. The
  // set damaged: the first one found whole from the fifth on.
  auto whole = [&](size_t k) {
    return sets[k].second - sets[k].first == first.size() &&
           std::equal(first.begin(), first.end(), bytes.begin() + long(sets[k].first));
  };
  size_t mid = 4;
  while (mid + 2 < sets.size() && !whole(mid)) ++mid;
  ASSERT_TRUE(whole(mid)) << path << ": no SPS from the fifth on is the first one, whole";
  const size_t from = sets[mid].first, to = sets[mid].second;
  // A set's group: groups of kSetGroup pictures, each opened by an IDR (IRAP)
  // picture after its sets; the group's first picture is shown first.
  auto group_at = [&](size_t at) {
    size_t opened = 0;
    for (size_t i = 0; i + 5 < at; ++i) {
      if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
      const int type = hevc ? (bytes[i + 3] >> 1) & 63 : bytes[i + 3] & 31;
      if (hevc ? type >= 16 && type <= 23 && (bytes[i + 5] & 0x80) : type == 5 && (bytes[i + 4] & 0x80)) ++opened;
    }
    return size_t(kSetGroup) * opened;
  };
  const size_t group = group_at(from);
  {
    std::vector<uint8_t> b = bytes;
    const size_t at = from + (hevc ? 28 : 8);
    ASSERT_LT(at + 4, to);
    std::fill(b.begin() + long(at), b.begin() + long(at + 4), 0);
    const std::string copy = path + "_sps_zeroed." + path.substr(path.rfind('.') + 1);
    tu::write_file(copy, b);
    out->push_back({"4 bytes of an SPS zeroed", copy, false, group, "", from - 3});
  }
  const SetPlaces places = PlacesInSet(first, hevc, hevc ? 16 : 1);
  ASSERT_GE(places.height, 0) << path << ": the SPS's picture height";
  ASSERT_GE(places.chroma_last, 0) << path << ": the SPS's chroma format";
  ASSERT_TRUE(hevc || places.aspect >= 0) << path << ": the SPS's aspect ratio";
  const SetBits b(first, hevc ? 2 : 1);
  auto flip = [&](long bit, const std::string& suffix, size_t in = 0) {
    std::vector<uint8_t> flipped = bytes;
    // (Each byte kept gives 8 bits: a bit's place in its byte is its
    // index modulo 8, emulation prevention bytes or not.)
    flipped[(in ? in : from) + b.byte[size_t(bit)]] ^= uint8_t(0x80 >> (size_t(bit) % 8));
    const std::string copy = path + "_sps_" + suffix + "." + path.substr(path.rfind('.') + 1);
    tu::write_file(copy, flipped);
    return copy;
  };
  const std::string codec = hevc ? "HEVC" : "H.264";
  // 192 x 108 is coded 192 x 112: 16 rows more or fewer.
  const std::string height = std::to_string(places.height_set ? 108 - 16 : 108 + 16);
  out->push_back({"a bit of an SPS's picture height flipped", flip(places.height, "height"), true, group,
                  "gives the picture size 192 x " + height + ", where the sets before and after it give 192 x 108;",
                  from - 3});
  // chroma_format_idc 1 (code 010) becomes 2 (011). The 4 rows cropped
  // are counted in chroma rows, 2 of them, which 4:2:2 reads as 2 rows.
  out->push_back({"a bit of an SPS's chroma format flipped", flip(places.chroma_last, "chroma"), true, group,
                  "gives the picture size 192 x 110 and " + codec +
                      " 4:2:2 8-bit, where the sets before and after it give 192 x 108 and " + codec + " 4:2:0 8-bit;",
                  from - 3});
  // The same in the last SPS found whole but one: its group is followed
  // by the last one only, so that a pass for its frames ends before many
  // pictures after them come.
  size_t late = 0;
  for (size_t k = mid + 1; k + 1 < sets.size(); ++k)
    if (whole(k)) late = sets[k].first;
  ASSERT_GT(late, 0u) << path << ": no later SPS whole";
  out->push_back({"a bit of the last SPS but one's chroma format flipped", flip(places.chroma_last, "chroma_late", late),
                  true, group_at(late),
                  "gives the picture size 192 x 110 and " + codec +
                      " 4:2:2 8-bit, where the sets before and after it give 192 x 108 and " + codec + " 4:2:0 8-bit;",
                  late - 3});
  // aspect_ratio_idc 1 becomes 65, reserved: decoders refuse the set and
  // keep the one before.
  if (!hevc)
    out->push_back({"a bit of an SPS's aspect ratio flipped to a reserved one", flip(places.aspect, "aspect"), false,
                    group, "holds a value that decoders refuse", from - 3});

  // The first and the last SPS, and one in mid-stream, found in the video
  // stream's bytes (a packet header may split one; each bit keeps its
  // offset in the file). A first set has no set before it to take it back,
  // a last one none after it: a bit of the picture height or of the chroma
  // format flipped in either; and in each of the three a bit that makes
  // the code of the order count's field read a value that decoders refuse
  // (H.264: pic_order_cnt_type above 2; HEVC:
  // log2_max_pic_order_cnt_lsb_minus4 above 12). Their groups: the first,
  // the last, and the middle set's. Made of the recordings that begin and
  // end anywhere, transport streams (H.264: program streams too); an
  // elementary stream is read alike.
  const std::string form = path.substr(path.rfind('.') + 1);
  if (form == "es" || (hevc && form == "ps")) return;
  const VideoBytes video = VideoStreamBytes(bytes, form);
  std::vector<std::pair<size_t, size_t>> units;  // SPS units in video.es: NAL header, end
  size_t opened = 0;                             // IRAP pictures before the unit last found
  std::vector<size_t> groups_before;
  for (size_t i = 0; i + 5 < video.es.size(); ++i) {
    const std::vector<uint8_t>& e = video.es;
    if (e[i] != 0 || e[i + 1] != 0 || e[i + 2] != 1) continue;
    const int type = hevc ? (e[i + 3] >> 1) & 63 : e[i + 3] & 31;
    if (hevc ? type >= 16 && type <= 23 && (e[i + 5] & 0x80) : type == 5 && (e[i + 4] & 0x80)) ++opened;
    if (type != (hevc ? 33 : 7)) continue;
    size_t end = i + 3;
    while (end + 2 < e.size() && !(e[end] == 0 && e[end + 1] == 0 && e[end + 2] <= 1)) ++end;
    units.push_back({i + 3, end});
    groups_before.push_back(opened);
  }
  ASSERT_GE(units.size(), 6u) << path << ": SPS units in the video stream's bytes";
  auto unit_of = [&](size_t k) {
    return std::vector<uint8_t>(video.es.begin() + long(units[k].first), video.es.begin() + long(units[k].second));
  };
  auto set_at = [&](size_t k) { return video.at[units[k].first - 3]; };  // its start code's offset in the file
  auto flip_in = [&](size_t k, long bit, const std::string& suffix) {
    const SetBits in(unit_of(k), hevc ? 2 : 1);
    std::vector<uint8_t> flipped = bytes;
    flipped[video.at[units[k].first + in.byte[size_t(bit)]]] ^= uint8_t(0x80 >> (size_t(bit) % 8));
    const std::string copy = path + "_sps_" + suffix + "." + form;
    tu::write_file(copy, flipped);
    return copy;
  };
  const size_t last = units.size() - 1, middle = units.size() / 2;
  const SetPlaces at_first = PlacesInSet(unit_of(0), hevc, hevc ? 16 : 1);
  const SetPlaces at_last = PlacesInSet(unit_of(last), hevc, hevc ? 16 : 1);
  ASSERT_TRUE(at_first.height >= 0 && at_first.chroma_last >= 0 && at_last.height >= 0 && at_last.chroma_last >= 0)
      << path << ": the first and last SPS's picture height and chroma format";
  const std::string after = ", where the sets after it give 192 x 108", before = ", where the sets before it give 192 x 108";
  auto taller = [](const SetPlaces& p) { return std::to_string(p.height_set ? 108 - 16 : 108 + 16); };
  const std::string chroma_gives = "gives the picture size 192 x 110 and " + codec + " 4:2:2 8-bit";
  const std::string chroma_others = " and " + codec + " 4:2:0 8-bit;";
  // The test host checks the first set's copies in transport streams
  // (HEVC: not the height's, served as H.264's); a last set's frames are
  // served as those of a set in mid-stream.
  const bool ps = form == "ps";
  out->push_back({"a bit of the first SPS's picture height flipped", flip_in(0, at_first.height, "first_height"), true,
                  0, "gives the picture size 192 x " + taller(at_first) + after + ";", set_at(0), ps || hevc});
  out->push_back({"a bit of the first SPS's chroma format flipped", flip_in(0, at_first.chroma_last, "first_chroma"),
                  true, 0, chroma_gives + after + chroma_others, set_at(0), ps});
  out->push_back({"a bit of the last SPS's picture height flipped", flip_in(last, at_last.height, "last_height"), true,
                  kSetGroup * groups_before[last], "gives the picture size 192 x " + taller(at_last) + before + ";",
                  set_at(last), true});
  out->push_back({"a bit of the last SPS's chroma format flipped", flip_in(last, at_last.chroma_last, "last_chroma"),
                  true, kSetGroup * groups_before[last], chroma_gives + before + chroma_others, set_at(last), true});
  const struct {
    const char* which;
    size_t k;
  } orders[] = {{"first", 0}, {"middle", middle}, {"last", last}};
  for (const auto& o : orders) {
    std::vector<uint8_t> unit = unit_of(o.k);
    const long code = PlacesInSet(unit, hevc, hevc ? 16 : 1).order;
    ASSERT_GE(code, 0) << path << ": the order count's field in the " << o.which << " SPS";
    // H.264: type 0's code is a 1, which becomes the first zero of a longer
    // code; HEVC: the 1 that ends the code's zeros becomes one of them.
    SetBits in(unit, hevc ? 2 : 1);
    long bit = code;
    while (hevc && size_t(bit) < in.bits.size() && in.bits[size_t(bit)] == 0) ++bit;
    in.bits[size_t(bit)] ^= 1;
    in.at = size_t(code);
    const uint32_t value = in.ue();
    ASSERT_GT(value, hevc ? 12u : 2u) << path << ": the " << o.which << " SPS's order count field, flipped";
    out->push_back({std::string("a bit of the ") + o.which + " SPS flipped so that " +
                        (hevc ? "log2_max_pic_order_cnt_lsb_minus4" : "pic_order_cnt_type") + " reads " +
                        std::to_string(value),
                    flip_in(o.k, bit, std::string("order_") + o.which), false, kSetGroup * groups_before[o.k],
                    "holds a value that decoders refuse", set_at(o.k), ps || o.k != 0});
  }
}

bool RepeatedSequenceStream(const std::string& path, const std::string& form, int frames) {
  auto encode = [&](const std::string& format, const std::string& out) {
    return tu::ffmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v " + std::to_string(frames) +
                      " -pix_fmt yuv420p -c:v mpeg2video -g " + std::to_string(kSetGroup) + " -bf 2 -f " + format +
                      " " + tu::q(out));
  };
  return encode("mpeg2video", path + ".m2v") &&
         (form == "es" || encode(form == "ts" ? "mpegts" : "vob", path));
}

void DamagedSequenceCopies(const std::string& path, const std::string& form, std::vector<DamagedSetCopy>* out) {
  const std::string es = path + ".m2v", input = form == "es" ? es : path;
  const std::vector<uint8_t> coded = tu::read_file(es), bytes = tu::read_file(input);
  auto scan = [](const std::vector<uint8_t>& b, uint8_t code, bool extension) {
    std::vector<size_t> at;
    for (size_t i = 0; i + 5 < b.size(); ++i)
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == code && (!extension || (b[i + 4] >> 4) == 1))
        at.push_back(i);
    return at;
  };
  const std::vector<size_t> headers = scan(coded, 0xB3, false), pictures = scan(coded, 0x00, false);
  const std::vector<size_t> extensions = scan(bytes, 0xB5, true), in_input = scan(bytes, 0xB3, false);
  ASSERT_GE(headers.size(), 4u) << es << ": sequence headers";
  // The last header but one, its extension found whole in the input.
  const size_t k = headers.size() - 2;
  ASSERT_EQ(in_input.size(), headers.size()) << input << ": sequence headers";
  ASSERT_EQ(extensions.size(), headers.size()) << input << ": sequence extensions";
  const size_t ext = extensions[k];
  ASSERT_TRUE(ext > in_input[k] && ext + 10 <= bytes.size());
  ASSERT_EQ((bytes[ext + 5] >> 1) & 3, 1) << input << ": 4:2:0";
  // The pictures before it in the elementary stream: the display index of
  // its group's first picture (its leading B pictures are shown first).
  const size_t group = size_t(std::lower_bound(pictures.begin(), pictures.end(), headers[k]) - pictures.begin());
  // chroma_format: bits 14 and 15 after the extension's start code (4 of
  // its id, 8 of profile and level, 1 of progressive_sequence), 01 for 4:2:0.
  const struct {
    const char* name;
    uint8_t mask;
    const char* format;
  } flips[] = {{"one bit of a sequence extension's chroma format flipped (4:4:4)", 0x04, "4:4:4"},
               {"both bits of a sequence extension's chroma format flipped (4:2:2)", 0x06, "4:2:2"}};
  for (const auto& f : flips) {
    std::vector<uint8_t> b = bytes;
    b[ext + 5] ^= f.mask;
    const std::string copy = input + "_chroma" + f.format[2] + f.format[4] + input.substr(input.rfind('.'));
    tu::write_file(copy, b);
    out->push_back({f.name, copy, true, group,
                    std::string(" gives MPEG-2 ") + f.format + " 8-bit, where the sets before and after it give MPEG-2 4:2:0 8-bit;",
                    in_input[k]});
  }
}

std::vector<MkvBlock> MatroskaBlocks(const std::string& mkv) {
  const tu::RunResult r = tu::run("mkvinfo -a -P -z " + tu::q(mkv));
  EXPECT_EQ(r.status, 0) << mkv << ": " << r.out;
  // "<label>[: <value>] at <pos> size <size> data size <data>"
  static const std::regex line(R"(^[| ]*\+ (.*?)(?:: (.*))? at (\d+) size (\d+) data size (\d+)$)");
  static const std::regex time(R"(timestamp (\d+):(\d+):(\d+)\.(\d{9}))");
  std::vector<MkvBlock> blocks;
  std::smatch m, t;
  for (const std::string& l : tu::lines(r.out)) {
    if (!std::regex_match(l, m, line) || m[1] != "Simple block") continue;
    const std::string value = m[2];
    if (!std::regex_search(value, t, time)) continue;
    const uint64_t pos = std::stoull(m[3]), size = std::stoull(m[4]), data = std::stoull(m[5]);
    const uint64_t ns =
        ((std::stoull(t[1]) * 60 + std::stoull(t[2])) * 60 + std::stoull(t[3])) * 1000000000ULL + std::stoull(t[4]);
    blocks.push_back({pos, pos + size, pos + size - data, ns, value.rfind("key", 0) == 0});
  }
  return blocks;
}

}  // namespace dc
