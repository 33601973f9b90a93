// The rule of lost slots, fed synthetic sequences without encoding: a
// generator lays out a recording's pictures (group structure, reordering,
// durations, times), drops some as damage does, hands the rest to the
// rule as the analyses do (decode order, then display order a group late)
// and checks that the lost slots stand where the generator's dropped
// pictures stood.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "slots.h"

namespace {

// A recording as its encoder laid it out.
struct Layout {
  const char* name;
  int pictures = 250;
  int keyint = 30;
  int bframes = 2;      // B pictures between anchors
  bool pyramid = false;  // the middle B is decoded first (a reference)
  bool pes = true;       // 90 kHz PES times with decode times; else Matroska block times (ns)
  double field = 1800;   // time of one field, in the clock's unit
  // Fields per picture, in display order, by turns (3:2 pulldown: {3, 2}).
  std::vector<int> fields = {2};
  bool stamped_repeats = true;  // the times count the repeated fields
  bool frame_rounded = false;   // ... rounded down to whole frames of the display rate
  bool whole_ms = false;        // ... and then to whole milliseconds (Matroska)
  // Rate changes: from display index `at` on, fields last `field` (0: none).
  int change_at = 0;
  double changed_field = 0;
  double declared_frame = 0;  // the header's frame (0: 2 * field)
  uint64_t start = 90000;
  int untimed_every = 0;  // every n-th picture in decode order carries no time (0: none)
  // The B pictures that no picture refers to carry no time (small pictures
  // whose PES begin in the pack of the picture before them, which alone
  // gets one).
  bool untimed_b = false;
  bool untimed_but_groups = false;  // only the pictures that open a group carry a time
  // Every n-th picture in decode order that carries a time, and whose
  // next carries none, carries the next one's time instead (a muxer that
  // stamps the packet two small pictures begin in with the second one's
  // time; 0: none).
  int stamped_beside_every = 0;
  // The analysis knows which field each picture shows first and last
  // (pic_struct, top_field_first): fields alternate, top first.
  bool parities = false;
  // Order counts as an H.264 decoder derives them (the low `order_bits`
  // bits coded, the rest carried on from the last reference picture read),
  // begun anew at every group's I picture (an IDR picture); 0: they rise by
  // two a picture and never begin anew.
  int order_bits = 0;
};

struct Picture {
  int shown;  // display index
  uint64_t pts = kNoTime, dts = kNoTime;
  int fields = 2;
  bool opens = false;  // an I picture: a group begins (decoding starts again there)
  int first_top = -1, last_top = -1;  // 1: its first (last) field is a top field; -1: unknown
  bool reference = true;  // other pictures refer to it (all but the B pictures of the last layer)
  bool stamped_beside = false;  // it carries the next picture's time (stamped_beside_every)
};

uint64_t Wrap(const Layout& l, double t) {
  const long long v = std::llround(t);
  return l.pes ? static_cast<uint64_t>(v) & (kPtsModulus - 1) : static_cast<uint64_t>(v);
}

// The pictures in decode order.
std::vector<Picture> Generate(const Layout& l) {
  std::vector<Picture> shown(l.pictures);
  std::vector<double> at(l.pictures);
  double t = static_cast<double>(l.start);
  long long position = 0;  // of the picture's first field
  for (int i = 0; i < l.pictures; i++) {
    const int f = l.fields[i % l.fields.size()];
    const double field = l.change_at > 0 && i >= l.change_at ? l.changed_field : l.field;
    shown[i].shown = i;
    shown[i].fields = f;
    if (l.parities) shown[i].first_top = position % 2 == 0, shown[i].last_top = (position + f - 1) % 2 == 0;
    position += f;
    at[i] = t;
    t += field * (l.stamped_repeats ? f : 2);
  }
  // Decode order: each anchor (I every keyint, P between) before the B
  // pictures shown ahead of it, the middle one first in a pyramid.
  std::vector<int> order;
  std::vector<bool> leaf(l.pictures, false);
  int last_anchor = 0;
  order.push_back(0);
  shown[0].opens = true;
  for (int a = 1; a < l.pictures;) {
    int next = std::min(last_anchor + l.bframes + 1, l.pictures - 1);
    if (next / l.keyint > last_anchor / l.keyint && next % l.keyint != 0) next = (next / l.keyint) * l.keyint;
    if (next <= last_anchor) next = last_anchor + 1;
    order.push_back(next);
    if (next % l.keyint == 0) shown[next].opens = true;
    std::vector<int> bs;
    for (int b = last_anchor + 1; b < next; b++) bs.push_back(b);
    if (l.pyramid && bs.size() >= 3) {
      const int mid = bs[bs.size() / 2];
      order.push_back(mid);
      for (int b : bs)
        if (b != mid) order.push_back(b), leaf[b] = true;
    } else {
      for (int b : bs) order.push_back(b), leaf[b] = true;
    }
    last_anchor = next;
    a = next + 1;
  }
  // Decode times: the k-th presentation time in order, less the reorder delay.
  std::vector<double> sorted(at);
  std::sort(sorted.begin(), sorted.end());
  // (The longest picture's time per picture of reorder depth, so that no
  // picture is decoded after it is shown.)
  double longest = 0;
  for (int i = 1; i < l.pictures; i++) longest = std::max(longest, at[i] - at[i - 1]);
  const double delay = l.bframes > 0 ? (l.pyramid ? 2 : 1) * longest : 0;
  std::vector<Picture> out;
  for (size_t k = 0; k < order.size(); k++) {
    Picture p = shown[order[k]];
    p.reference = !leaf[order[k]];
    const double since = at[order[k]] - static_cast<double>(l.start), frame = 2 * l.field;
    p.pts = Wrap(l, l.frame_rounded ? static_cast<double>(l.start) + std::floor(since / frame + 1e-6) * frame
                                    : at[order[k]]);
    if (l.whole_ms) p.pts = static_cast<uint64_t>(std::llround(static_cast<double>(p.pts) / 1e6)) * 1000000;
    if (l.pes) p.dts = Wrap(l, sorted[k] - delay);
    if ((l.untimed_every > 0 && k % l.untimed_every == 1) || (l.untimed_b && leaf[order[k]]) ||
        (l.untimed_but_groups && !p.opens))
      p.pts = p.dts = kNoTime;
    out.push_back(p);
  }
  for (size_t k = 1; l.stamped_beside_every > 0 && k + 1 < out.size(); k++)
    if (k % l.stamped_beside_every == 0 && out[k].pts != kNoTime && out[k + 1].pts == kNoTime)
      out[k].pts = out[k].dts = Wrap(l, at[order[k + 1]]), out[k].stamped_beside = true;
  return out;
}

// The damage: runs of pictures in decode order dropped, [first, first + count).
struct Drop {
  int first, count;
};

// Feeds the rule as the analyses do and returns, per display index of the
// pictures written, the lost slots before it; -1 for pictures not written.
std::vector<long long> Feed(const Layout& l, const std::vector<Picture>& decode, const std::vector<bool>& lost) {
  LostSlotRule rule;
  const double frame = l.declared_frame > 0 ? l.declared_frame : 2 * l.field;
  rule.set_clock(l.pes, std::llround(frame));
  std::vector<long long> before(l.pictures, -1);
  std::vector<const Picture*> pending;
  int last_top = -1;  // of the picture written last
  // The order counts of the pictures read, as H.264 derives them for
  // order_bits: the coded low bits are the count since the group's I
  // picture; the high part follows the last reference picture's. Where it
  // changed across damage, the analysis begins a new epoch of counts.
  std::vector<long long> counts(l.pictures);
  std::vector<int> epochs(l.pictures);
  long long high = 0, last_low = 0;
  int epoch = 0, written_epoch = 0;
  bool damage_since_reference = false;
  const long long most = 1LL << l.order_bits;
  auto count = [&](const Picture& p) {
    epochs[p.shown] = epoch;
    if (l.order_bits == 0) return void(counts[p.shown] = 2LL * p.shown);
    const long long low = 2LL * (p.shown - p.shown / l.keyint * l.keyint) % most;
    long long h = p.opens ? 0 : high;
    if (p.opens) last_low = 0;
    if (low < last_low && last_low - low >= most / 2)
      h += most;
    else if (low > last_low && low - last_low > most / 2)
      h -= most;
    if (!p.opens && h != high && damage_since_reference) epochs[p.shown] = ++epoch;
    if (p.reference) high = h, last_low = low, damage_since_reference = false;
    counts[p.shown] = h + low;
  };
  auto flush = [&] {
    std::sort(pending.begin(), pending.end(), [](const Picture* a, const Picture* b) { return a->shown < b->shown; });
    for (const Picture* p : pending) {
      const int odd = last_top < 0 || p->first_top < 0 ? -1 : last_top == p->first_top ? 1 : 0;
      if (epochs[p->shown] != written_epoch) rule.orders_begin_anew(), written_epoch = epochs[p->shown];
      before[p->shown] = rule.shown(p->pts, p->fields, counts[p->shown], odd);
      last_top = p->last_top;
    }
    pending.clear();
  };
  bool damaged = false, left_out = false;
  for (size_t k = 0; k < decode.size(); k++) {
    const Picture& p = decode[k];
    if (lost[k]) {
      damaged = damage_since_reference = true;
      continue;
    }
    // The reader notes damage at the first position after it, ahead of
    // the picture there; Matroska notes the frame's time.
    const uint64_t position = l.pes ? 1000 * (k + 1) : p.pts;
    if (damaged) rule.damage(position), left_out = !l.pes;
    damaged = false;
    if (left_out && p.opens) left_out = false;
    rule.read(position, p.pts, p.dts, left_out);
    count(p);
    if (p.opens) flush();
    if (!left_out) pending.push_back(&p);
  }
  flush();
  return before;
}

// What the rule must answer: before each picture written, the frames of
// the pictures not written since the one written before it (in display
// order; none before the first and none after the last written).
std::vector<long long> Expected(const Layout& l, const std::vector<Picture>& decode,
                                const std::vector<long long>& written) {
  std::vector<int> fields(l.pictures);
  for (const Picture& p : decode) fields[p.shown] = p.fields;
  std::vector<long long> want(l.pictures, -1);
  int gap_fields = 0;
  bool begun = false;
  for (int i = 0; i < l.pictures; i++) {
    if (written[i] < 0) {
      if (begun) gap_fields += fields[i];
      continue;
    }
    want[i] = begun ? gap_fields / 2 : 0;
    gap_fields = 0;
    begun = true;
  }
  return want;
}

std::string Describe(const Layout& l, const std::vector<Drop>& drops) {
  std::ostringstream o;
  o << l.name << ", dropped (decode order)";
  for (const Drop& d : drops) o << " " << d.first << "+" << d.count;
  return o.str();
}

// Runs one damaged copy; returns a message for a mismatch, empty when the
// slots stand where the dropped pictures stood.
std::string Check(const Layout& l, const std::vector<Drop>& drops) {
  const std::vector<Picture> decode = Generate(l);
  std::vector<bool> lost(decode.size(), false);
  for (const Drop& d : drops)
    for (int k = d.first; k < d.first + d.count && k < static_cast<int>(decode.size()); k++) lost[k] = true;
  const std::vector<long long> got = Feed(l, decode, lost);
  const std::vector<long long> want = Expected(l, decode, got);
  // Where the rate changes within a few pictures of the damage, or the
  // damage comes before the pictures have shown a spacing, the times
  // cannot tell where the lost pictures stood, nor where PES packets
  // without times hide how many went with them: there the rule must give
  // no more slots than the pictures lost show, and none where none is
  // missing.
  // (Next to a change of rate, or among the first pictures, only the
  // count is bounded: a picture lost just before a fall may take its slot
  // after the fall, one lost among the first pictures a slot next to it.)
  // (Where only the pictures that open a group carry a time, the spacing
  // shows from the second group's on.)
  // (Where a group's I picture is lost among pictures without a time,
  // the order counts begin anew and the times alone place the slots there:
  // only the count is bounded. So too where pictures are lost among the
  // ten before one that carries the next one's time, or the two after it.)
  const bool at_start = !drops.empty() && drops.front().first < (l.untimed_but_groups ? 2 * l.keyint : 6);
  const bool untimed = l.untimed_every > 0 || l.untimed_b || l.untimed_but_groups;
  bool exact = !at_start, near_change = at_start;
  for (const Drop& d : drops)
    for (int k = d.first; k < d.first + d.count && k < static_cast<int>(decode.size()); k++)
      if ((l.change_at > 0 && std::abs(decode[k].shown - l.change_at) <= 12) || (untimed && decode[k].opens))
        exact = false, near_change = true;
  for (const Drop& d : drops)
    for (int k = std::max(0, d.first - 2); k < d.first + d.count + 10 && k < static_cast<int>(decode.size()); k++)
      if (decode[k].stamped_beside) exact = false, near_change = true;
  std::ostringstream o;
  long long got_total = 0, want_total = 0;
  for (int i = 0; i < l.pictures; i++) {
    got_total += std::max(0LL, got[i]);
    want_total += std::max(0LL, want[i]);
    if (exact ? got[i] != want[i] : !near_change && want[i] == 0 && got[i] > 0)
      o << " [shown " << i << ": " << got[i] << " slots, want " << want[i] << "]";
  }
  if (got_total > want_total) o << " [" << got_total << " slots for " << want_total << " frames lost]";
  return o.str().empty() ? "" : Describe(l, drops) + ":" + o.str();
}

const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = [] {
    std::vector<Layout> v;
    Layout l;
    l.name = "25p, 2 B";
    v.push_back(l);
    l.name = "25p open GOP, 3 B pyramid";
    l.bframes = 3, l.pyramid = true;
    v.push_back(l);
    l.name = "29.97p, no B";
    l.bframes = 0, l.pyramid = false, l.field = 1501.5;
    v.push_back(l);
    l = Layout{};
    l.name = "field pictures 50 a second, 3 B pyramid";
    l.field = 900, l.bframes = 3, l.pyramid = true;
    v.push_back(l);
    l = Layout{};
    l.name = "3:2 pulldown stamped at the display rate";
    l.field = 1501.5, l.fields = {3, 2}, l.keyint = 12;
    v.push_back(l);
    l.name = "3:2 pulldown, 3 B pyramid";
    l.bframes = 3, l.pyramid = true;
    v.push_back(l);
    l.name = "3:2 pulldown, times rounded to display frames";
    l.bframes = 2, l.pyramid = false, l.frame_rounded = true;
    v.push_back(l);
    l.name = "3:2 pulldown, times rounded to display frames, 3 B pyramid";
    l.bframes = 3, l.pyramid = true;
    v.push_back(l);
    // With the fields' parities known, the fields of a gap have the parity
    // that the fields around it show.
    l.name = "3:2 pulldown, times rounded to display frames, 3 B pyramid, parities known";
    l.parities = true;
    v.push_back(l);
    l.name = "3:2 pulldown, times rounded to display frames, parities known";
    l.bframes = 2, l.pyramid = false;
    v.push_back(l);
    l.name = "3:2 pulldown, parities known";
    l.frame_rounded = false;
    v.push_back(l);
    // A program stream: the small pictures' PES begin in the pack of the
    // picture before them and carry no time.
    l.name = "3:2 pulldown, times rounded to display frames, parities known, every fourth PES without a time";
    l.frame_rounded = true, l.untimed_every = 4;
    v.push_back(l);
    l.name = "3:2 pulldown, times rounded to display frames, parities known, B pictures without a time";
    l.untimed_every = 0, l.untimed_b = true;
    v.push_back(l);
    l = Layout{};
    l.name = "doubled frames";
    l.fields = {4};
    v.push_back(l);
    l.name = "tripled frames";
    l.fields = {6};
    v.push_back(l);
    // A lost IDR picture leaves the counts of its group rising on from
    // those of the group before, by more than the pictures lost.
    l = Layout{};
    l.name = "29.97p, no B, IDR pictures, order counts of 6 bits";
    l.field = 1501.5, l.bframes = 0, l.order_bits = 6;
    v.push_back(l);
    l.name = "3:2 pulldown rounded to display frames, 2 B, IDR pictures, 6-bit order counts, every fourth PES untimed";
    l.fields = {3, 2}, l.frame_rounded = true, l.parities = true, l.untimed_every = 4, l.bframes = 2, l.keyint = 12;
    v.push_back(l);
    l = Layout{};
    l.name = "header declares 25, times are 29.97";
    l.field = 1501.5, l.declared_frame = 3600;
    v.push_back(l);
    l.name = "header declares 50, times are 25";
    l.field = 1800, l.declared_frame = 1800;
    v.push_back(l);
    l = Layout{};
    l.name = "rate rises from 25 to 50";
    l.change_at = 120, l.changed_field = 900, l.keyint = 30;
    v.push_back(l);
    l.name = "rate falls from 50 to 25";
    l.field = 900, l.change_at = 120, l.changed_field = 1800;
    v.push_back(l);
    l = Layout{};
    l.name = "29.97p, every third PES without a time";
    l.field = 1501.5, l.untimed_every = 3;
    v.push_back(l);
    l.name = "29.97p, every other PES without a time";
    l.untimed_every = 2;
    v.push_back(l);
    l = Layout{};
    l.name = "25p open GOP, 3 B pyramid, B pictures without a time";
    l.bframes = 3, l.pyramid = true, l.untimed_b = true;
    v.push_back(l);
    l.name = "25p open GOP, 3 B pyramid, B pictures without a time, some packets stamped with the next picture's time";
    l.stamped_beside_every = 37;
    v.push_back(l);
    l = Layout{};
    l.name = "29.97p, 2 B, only the pictures that open a group timed";
    l.field = 1501.5, l.keyint = 12, l.untimed_but_groups = true;
    v.push_back(l);
    l = Layout{};
    l.name = "PTS wrap";
    l.start = kPtsModulus - 90000 * 4;
    l.bframes = 3, l.pyramid = true;
    v.push_back(l);
    l = Layout{};
    l.name = "Matroska 25p, 2 B";
    l.pes = false, l.field = 20e6, l.start = 0, l.keyint = 50;
    v.push_back(l);
    l.name = "Matroska 3 B pyramid";
    l.bframes = 3, l.pyramid = true;
    v.push_back(l);
    return v;
  }();
  return layouts;
}

// Every place in the decode order that a run of 1 to 6 pictures, 2 to 3
// runs in one stretch, or runs at the start and end can be dropped at.
std::vector<std::vector<Drop>> Damages(const Layout& l) {
  std::vector<std::vector<Drop>> v;
  const int n = l.pictures;
  for (int first = 8; first < n - 10; first += 7)
    for (int count = 1; count <= 6; count++) v.push_back({{first, count}});
  // Several holes in one stretch: runs a few pictures apart.
  for (int first = 20; first < n - 40; first += 11)
    for (int apart = 2; apart <= 5; apart++) {
      v.push_back({{first, 1}, {first + 1 + apart, 2}});
      v.push_back({{first, 2}, {first + 2 + apart, 1}, {first + 4 + 2 * apart, 3}});
    }
  // Holes at the start (after the first group began) and at the end.
  v.push_back({{2, 1}});
  v.push_back({{3, 2}});
  v.push_back({{n - 3, 1}});
  v.push_back({{n - 6, 3}});
  return v;
}

TEST(LostSlotRule, EveryDroppedPictureKeepsItsSlot) {
  int rows = 0, failed = 0;
  std::vector<std::string> failures;
  for (const Layout& l : Layouts())
    for (const std::vector<Drop>& d : Damages(l)) {
      ++rows;
      const std::string why = Check(l, d);
      if (why.empty()) continue;
      ++failed;
      if (failures.size() < 40) failures.push_back(why);
    }
  std::string all;
  for (const std::string& f : failures) all += f + "\n";
  EXPECT_EQ(failed, 0) << failed << " of " << rows << " rows\n" << all;
}

// Soft 3:2 pulldown in Matroska, block times rounded to display frames and
// then to whole milliseconds: a whole group lost (24 pictures, 60 fields)
// keeps its 30 frames, however the rounding of the steps before it falls.
TEST(LostSlotRule, AGroupLostUnderRoundedPulldownKeepsItsFrames) {
  Layout l;
  l.name = "Matroska 3:2 pulldown, times rounded to frames and milliseconds";
  l.pes = false, l.start = 0, l.field = 1e9 * 1001 / 60000, l.fields = {3, 2}, l.keyint = 24;
  l.frame_rounded = true, l.whole_ms = true, l.parities = true;
  EXPECT_EQ(Check(l, {}), "");
  for (int group = 2; group <= 6; group++) EXPECT_EQ(Check(l, {{24 * group, 24}}), "") << "group " << group;
}

// Intact sequences: no damage, no slot.
TEST(LostSlotRule, IntactSequencesGetNoSlot) {
  for (const Layout& l : Layouts()) EXPECT_EQ(Check(l, {}), "") << l.name;
}

// A Matroska block whose time was damaged into seconds ahead, just before
// a stretch passed over (the next cluster steps back to where the stream
// stood): the damaged time is no end of a gap, and only the pictures passed
// over get slots.
TEST(LostSlotRule, ATimeDamagedFarAheadIsNoGap) {
  Layout l;
  l.name = "Matroska 25p, I pictures only";
  l.pes = false, l.field = 20e6, l.start = 0, l.keyint = 1, l.bframes = 0, l.pictures = 25;
  std::vector<Picture> decode = Generate(l);
  decode[12].pts += 9700000000ULL;  // +9.7 s
  std::vector<bool> lost(decode.size(), false);
  lost[13] = lost[14] = true;
  const std::vector<long long> got = Feed(l, decode, lost);
  long long slots = 0;
  for (long long n : got) slots += std::max(0LL, n);
  EXPECT_LE(slots, 3) << "two pictures passed over, one whose time was damaged";
  EXPECT_GE(slots, 2);
}

}  // namespace
