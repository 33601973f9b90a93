// Runs that fail after the index file was begun leave no index behind, in
// every container: a partial index (head lines, some pictures) would pass
// for the whole. The failures here end the run from inside the reading and
// the analysis, not at its end-of-run checks: an H.264 stream whose SPS has
// pic_order_cnt_type 3 (the analysis cannot count its pictures' order), and
// a unit longer than the unit reader holds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "../matroska/mkvmem.h"
#include "h264_writer.h"
#include "testutil.h"
#include "ts_streams.h"

namespace {

using namespace h264w;

// Parameter sets and slices of an H.264 stream with picture order count
// type 3, as NAL units without start codes: SPS, PPS, then three IDR/P
// slices.
std::vector<std::vector<uint8_t>> bad_order_units() {
  Sps s;
  s.poc_type = 3;
  std::vector<std::vector<uint8_t>> units = {nal(3, 7, sps_rbsp(s)), nal(3, 8, pps_rbsp(Pps{}))};
  for (int k = 0; k < 3; ++k) {
    Slice sl;
    sl.nal_type = k == 0 ? 5 : 1;
    sl.slice_type = k == 0 ? 7 : 5;
    sl.frame_num = k;
    sl.frame_num_bits = s.log2_max_frame_num_minus4 + 4;
    sl.poc_type = 3;
    units.push_back(nal(2, sl.nal_type, slice_rbsp(sl)));
  }
  for (auto& u : units) u.erase(u.begin(), u.begin() + 4);  // the start code nal() puts in front
  return units;
}

// The elementary stream, with a filler unit so that it is not refused as too short.
std::vector<uint8_t> bad_order_es() {
  std::vector<uint8_t> es;
  for (const auto& u : bad_order_units()) {
    append(es, {0, 0, 0, 1});
    append(es, u);
  }
  append(es, nal(0, 12, std::vector<uint8_t>(64, 0xFF)));
  return es;
}

// The same in Matroska, written element by element: the SPS and PPS in the
// track's avcC, each slice a frame with a 4-byte length.
std::vector<uint8_t> bad_order_mkv() {
  using namespace mkvt;
  const auto units = bad_order_units();
  auto bytes = [](const std::vector<uint8_t>& v) { return Bytes(v.begin(), v.end()); };
  const Bytes sps = bytes(units[0]), pps = bytes(units[1]);
  const Bytes avcc = Bytes("\x01", 1) + sps.substr(1, 3) + "\xFF\xE1" + be(sps.size(), 2) + sps + "\x01" +
                     be(pps.size(), 2) + pps;
  Bytes blocks;
  for (size_t k = 2; k < units.size(); ++k)
    blocks += simple(1, int16_t(40 * (k - 2)), be(units[k].size(), 4) + bytes(units[k]), k == 2);
  const Bytes f = file(info() + el(Tracks, track(1, 1, "V_MPEG4/ISO/AVC", uint_el(DefaultDuration, 40000000) +
                                                                             el(CodecPrivate, avcc))) +
                       cluster(0, blocks));
  return std::vector<uint8_t>(f.begin(), f.end());
}

// A transport stream of the same units, PAT and PMT first.
std::vector<uint8_t> bad_order_ts() {
  tst::Writer w;
  tst::write_split(w, bad_order_es());
  return w.bytes;
}

// An x264 stream followed by a unit longer than the unit reader holds
// (10,000,000 bytes), well after the units the codec probe reads.
std::vector<uint8_t> es_with_an_endless_unit() {
  const std::string es = tu::scratch("long.264");
  EXPECT_TRUE(tu::ffmpeg("-f lavfi -i testsrc=size=96x64:rate=25 -t 12 -pix_fmt yuv420p -c:v libx264 -x264-params slices=2 " + tu::q(es)));
  std::vector<uint8_t> bytes = tu::read_file(es);
  append(bytes, {0, 0, 1, 0x0C});
  bytes.resize(bytes.size() + 10000001, 0xFF);
  return bytes;
}

TEST(FailedRuns, LeaveNoIndexBehind) {
  const struct {
    const char* name;
    const char* file;
    std::vector<uint8_t> bytes;
    const char* message;  // what the run says, by hand
  } cases[] = {
      {"elementary stream, SPS with picture order count type 3", "bad.264", bad_order_es(),
       " holds pic_order_cnt_type 3, a value that no decoder takes"},
      {"transport stream, SPS with picture order count type 3", "bad.ts", bad_order_ts(),
       " holds pic_order_cnt_type 3, a value that no decoder takes"},
      {"Matroska, SPS with picture order count type 3", "bad.mkv", bad_order_mkv(),
       " holds pic_order_cnt_type 3, a value that no decoder takes"},
      {"elementary stream with a unit longer than the unit reader holds", "long.264", es_with_an_endless_unit(),
       "Error while getting the Annex B NALU, exit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = tu::scratch(c.file), kwi = tu::scratch(std::string(c.file) + ".kwi");
    tu::write_file(in, c.bytes);
    // The index and report of an earlier run: the report would describe
    // an index no longer there.
    const std::string log = tu::scratch(std::string(c.file) + ".log"), earlier = "earlier\n";
    tu::write_file(kwi, std::vector<uint8_t>(earlier.begin(), earlier.end()));
    tu::write_file(log, std::vector<uint8_t>(earlier.begin(), earlier.end()));
    const tu::RunResult r = tu::ostrel("-i " + tu::q(in) + " -o " + tu::q(kwi));
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(tu::exists(kwi)) << tu::read_text(kwi);
    EXPECT_FALSE(tu::exists(log)) << tu::read_text(log);
  }
}

// A disk that fills up while the run writes its files, or a file name that
// stands for /dev/full: the run names the file, ends with status 1 and
// leaves no cut file under the name (a file-size limit stands in for the
// full disk: writes past it fail as they fail on one, with EFBIG for
// ENOSPC). What the run wrote before the failing file stays whole.
TEST(FailedRuns, FullDiskLeavesNoCutFile) {
  const std::string dir = tu::scratch("");
  ASSERT_TRUE(tu::ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 -g 12 -f h264 " +
                         tu::q(dir + "a.264")));
  // A template of about 256 KiB: its script outgrows a limit of 64 KiB,
  // the index and the report of 50 pictures do not.
  std::string text, script;
  for (int i = 0; i < 2400; i++) text += "line " + std::to_string(i) + " __vid__ " + std::string(100, 'x') + "\n";
  tu::write_file(dir + "t.vpy", std::vector<uint8_t>(text.begin(), text.end()));
  auto script_of = [&](const std::string& index) {
    std::string out = text;
    for (size_t p = 0; (p = out.find("__vid__", p)) != std::string::npos; p += index.size())
      out.replace(p, 7, index);
    return out;
  };
  tu::run("cd " + tu::q(dir) + " && rm -rf full* older* dev* && ln -s /dev/full devscript.vpy && "
          "ln -s /dev/full devreport.log && ln -s /dev/full devindex.kwi && printf 'older\\n' > older.vpy && "
          "printf 'older\\n' > olderlinked.vpy && ln olderlinked.vpy olderlinked2.vpy");
  const struct {
    const char* index;  // -o
    int limit;          // file-size limit in 512-byte blocks, 0 for none
    std::string message;
    const char* cut;    // the file that failed, which holds no cut file
    const char* whole;  // the files written whole before it
  } cases[] = {
      {"full", 128, "ERROR: the script " + dir + "full.vpy cannot be written (File too large).\n", "full.vpy",
       "full.kwi full.log"},
      // The script of an earlier run under the name stays as it was.
      {"older", 128, "ERROR: the script " + dir + "older.vpy cannot be written (File too large).\n", nullptr,
       "older.kwi older.log"},
      // Also one written in place, as it has a hard link.
      {"olderlinked", 128, "ERROR: the script " + dir + "olderlinked.vpy cannot be written (File too large).\n",
       nullptr, "olderlinked.kwi olderlinked.log"},
      {"devscript", 0, "ERROR: the script " + dir + "devscript.vpy cannot be written (No space left on device).\n",
       nullptr, "devscript.kwi devscript.log"},
      {"devreport", 0, "ERROR: the report " + dir + "devreport.log cannot be written (No space left on device).\n",
       nullptr, "devreport.kwi devreport.vpy"},
      {"devindex", 0, "Error writing index file " + dir + "devindex.kwi\n", "devindex.kwi", ""},
      {"fullindex", 1, "Error writing index file " + dir + "fullindex.kwi\n", "fullindex.kwi", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const std::string bound = c.limit ? "trap '' XFSZ; ulimit -f " + std::to_string(c.limit) + "; " : "";
    const tu::RunResult r = tu::run("cd " + tu::q(dir) + " && " + bound + tu::q(OSTREL_BIN) + " -i a.264 -o " +
                                    c.index + " -at " + tu::q(dir + "t.vpy"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    if (c.cut) {
      EXPECT_FALSE(tu::exists(dir + c.cut));
    }
    std::istringstream whole(c.whole);
    for (std::string name; whole >> name;) {
      SCOPED_TRACE(name);
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".kwi") == 0)
        EXPECT_EQ(tu::kwi_value(tu::kwi_lines(dir + name), "CODED"), "50");  // 2 s at 25 frames a second
      else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".vpy") == 0)
        EXPECT_TRUE(tu::read_text(dir + name) == script_of(dir + c.index + ".kwi"));  // 256 KiB
      else
        EXPECT_NE(tu::read_text(dir + name).find("Frame Rate: "), std::string::npos);
    }
    // No temporary file is left beside them.
    EXPECT_EQ(tu::run("cd " + tu::q(dir) + " && ls -A | grep -c '^\\." + std::string(c.index) + "\\.'").out,
              "0\n");
  }
  for (const char* name : {"older.vpy", "olderlinked.vpy", "olderlinked2.vpy"})
    EXPECT_EQ(tu::read_text(dir + name), "older\n") << name;
  // Names that stand for a device stay as they were.
  for (const char* link : {"devscript.vpy", "devreport.log"}) {
    char target[64] = {};
    EXPECT_EQ(readlink((dir + link).c_str(), target, sizeof target - 1), 9) << link;
    EXPECT_STREQ(target, "/dev/full");
  }
}

}  // namespace
