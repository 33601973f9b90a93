// The rule of lost slots (see slots.h).
#include "slots.h"

#include <algorithm>
#include <cmath>

// The picture times next to each damage, [lo, hi]: from the picture read
// last before the damage was noted to the first timed ones after it (as
// many as a reorder may show before a picture lost there), and on over the
// pictures left out after it up to the one that decoding starts at again
// (a Matroska damage's own time lies in it too). Only a gap that
// comes within eight frames of one (a second at most) gets lost slots:
// reordering moves a lost picture's time that far at most, and the gaps
// that a variable-rate encoder left elsewhere stay gaps. The first pictures
// read after a damage (left out or not) also tell the spacing after it: the
// median step between their times in order.
//
// A run of picture times, in display order (the pictures written) or in
// decode order (the times the pictures were read with), learns the spacing
// its pictures have from the steps between neighbours (never from a rate
// that a header or the VUI declares: the times need not follow it).

namespace {
constexpr int kLeastSteps = 4;

// How many of the n values lie within an eighth of their median, their
// mean, and the median.
int agreeing(const double* v, int n, double* mean, double* median = nullptr) {
  double sorted[LostSlotRule::kSteps];
  std::copy(v, v + n, sorted);
  std::nth_element(sorted, sorted + n / 2, sorted + n);
  const double middle = sorted[n / 2];
  int agree = 0;
  double sum = 0;
  for (int i = 0; i < n; i++)
    if (std::fabs(v[i] - middle) * 8 <= middle) agree++, sum += v[i];
  *mean = agree > 0 ? sum / agree : 0;
  if (median) *median = middle;
  return agree;
}

// The longest of a run's `recent` last steps that comes again among them
// (within an eighth); 0 where none does.
double longest_recurring_step(const LostSlotRule::TimeRun& run, int recent) {
  double sorted[LostSlotRule::kSteps];
  const int n = std::min(run.stored, recent);
  for (int i = 1; i <= n; i++)
    sorted[i - 1] = static_cast<double>(run.steps[(run.next - i + LostSlotRule::kSteps) % LostSlotRule::kSteps].d);
  std::sort(sorted, sorted + n);
  for (int i = n - 1; i > 0; i--)
    if ((sorted[i] - sorted[i - 1]) * 8 <= sorted[i]) return sorted[i];
  return 0;
}

// The mean of an even number of the n steps (a cadence of two durations
// is taken whole), the latest first, leaving out those more than twice
// their median: a pause of a variable-rate file next to the damage is no
// step of the rate there. `most` (where given): the longest of them. 0
// where fewer than two are left.
double cadence_mean(const double* v, int n, double* most = nullptr) {
  double sorted[LostSlotRule::kSteps];
  n = std::min(n, LostSlotRule::kSteps);
  std::copy(v, v + n, sorted);
  std::nth_element(sorted, sorted + n / 2, sorted + n);
  const double middle = sorted[n / 2];
  double kept[LostSlotRule::kSteps];
  int k = 0;
  for (int i = 0; i < n; i++)
    if (v[i] <= 2 * middle) kept[k++] = v[i];
  k -= k % 2;
  double sum = 0, longest = 0;
  for (int i = 0; i < k; i++) sum += kept[i], longest = std::max(longest, kept[i]);
  if (most) *most = longest;
  return k > 0 ? sum / k : 0;
}

}  // namespace

void LostSlotRule::set_clock(bool pes, int64_t frame) {
  pes_ = pes;
  frame_ = frame;
}

// later - earlier; PES times wrap at 2^33, so theirs is taken the shorter
// way round.
int64_t LostSlotRule::time_difference(uint64_t later, uint64_t earlier) const {
  if (pes_) {
    const uint64_t d = (later - earlier) & (kPtsModulus - 1);
    return d >= kPtsModulus / 2 ? static_cast<int64_t>(d) - static_cast<int64_t>(kPtsModulus)
                                : static_cast<int64_t>(d);
  }
  return static_cast<int64_t>(later - earlier);  // Matroska times stay far below 2^63 ns
}

void LostSlotRule::widen(DamageStretch& s, uint64_t t) const {
  if (s.lo == kNoTime) {
    s.lo = s.hi = t;
    return;
  }
  if (time_difference(t, s.lo) < 0) s.lo = t;
  if (time_difference(t, s.hi) > 0) s.hi = t;
}

// The damage stretch that a gap from one shown time to a later one comes
// within `margin` of; null for none.
const LostSlotRule::DamageStretch* LostSlotRule::next_to_damage(uint64_t from, uint64_t to, int64_t margin) const {
  for (const DamageStretch& s : stretches_) {
    if (s.lo == kNoTime) return &s;  // damage before any picture time, the next not read yet
    if (time_difference(to, s.lo) >= -margin && time_difference(s.hi, from) >= -margin) return &s;
  }
  return nullptr;
}

// The spacing of the pictures read after a stretch's damage, per picture;
// 0 until they are all read. Read in decode order, they need not stand next
// to each other in display order (a B pyramid fills in later), and pictures
// lost among them widen their steps too: steps come out too long, never
// too short, so the spacing is a low one among them (the third shortest
// of eight), which a rate that fell still raises. Where pictures without a
// time are read among them (PES that carry none, as in program streams),
// the steps between the timed ones span those too and tell no spacing.
double LostSlotRule::spacing_after(const DamageStretch& s) const {
  if (s.read_after < kAfterDamage || s.untimed_after) return 0;
  // In the order of their distance from the first, which wrapped PES times
  // keep (the first is held apart: the sort moves the copies).
  const uint64_t first = s.after[0];
  uint64_t t[kAfterDamage];
  std::copy(s.after, s.after + kAfterDamage, t);
  std::sort(t, t + kAfterDamage,
            [&](uint64_t a, uint64_t b) { return time_difference(a, first) < time_difference(b, first); });
  constexpr int kStepsAfter = kAfterDamage - 1;
  double steps[kStepsAfter];
  for (int i = 1; i < kAfterDamage; i++) steps[i - 1] = static_cast<double>(time_difference(t[i], t[i - 1]));
  std::nth_element(steps, steps + kStepsAfter / 4, steps + kStepsAfter);
  return steps[kStepsAfter / 4];
}

void LostSlotRule::damage(uint64_t position, bool frames_lost, bool numbering) {
  damage_seen_ = true;
  if (!stretch_open_) {
    // A stretch beyond those remembered widens the last.
    if (stretches_.size() < kDamageRemembered) stretches_.push_back({});
    stretches_.back().read_after = 0;
    if (last_read_ != kNoTime) widen(stretches_.back(), last_read_);
    stretch_open_ = true;
  }
  stretches_.back().frames_lost = stretches_.back().frames_lost || frames_lost;
  stretches_.back().numbering = stretches_.back().numbering || numbering;
  if (!pes_) {
    widen(stretches_.back(), position);  // a Matroska position is a time
    return;
  }
  if (damage_ahead_.size() == kDamageRemembered) damage_ahead_.pop_back();
  damage_ahead_.push_back(position);
}

void LostSlotRule::new_part() { decoded_run_.anchored = false; }

// Each picture's time, in decode order, and whether it begins at or after
// every damage position noted: the pictures up to the first after the
// damage widen its stretch, and so do those left out after it.
void LostSlotRule::note_time(uint64_t t, bool past_damage, bool left_out) {
  if (t == kNoTime) {
    if (!stretch_open_ && !stretches_.empty() && stretches_.back().read_after < kAfterDamage)
      stretches_.back().untimed_after = true;
    return;
  }
  if ((stretch_open_ || left_out) && !stretches_.empty()) {
    widen(stretches_.back(), t);
    if (past_damage) stretch_open_ = false;
  }
  if (!stretch_open_ && !stretches_.empty() && stretches_.back().read_after < kAfterDamage) {
    DamageStretch& s = stretches_.back();
    // A picture lost there may be shown after the first ones read after
    // it, as far as the reorder reaches: in pictures, not in time, as a
    // pause of a variable-rate file between them shows.
    if (s.read_after < kReorderRead) widen(s, t);
    s.after[s.read_after++] = t;
  }
  last_read_ = t;
}

// The spacing of a run's pictures, from its recent steps: per field where
// the times count the fields each picture shows (pulldown repeats stamped
// in the times, as at the display rate), else per picture (times that
// leave the repeats out, or the decode times). Per field the times may also
// be rounded to whole frames of the display rate (a picture of three
// fields then takes one or two frames' time by turns): each step then
// comes within a field of the fields its picture shows, at the median
// time per field. Otherwise the spacing is the mean of the steps (or their
// time per field) within an eighth of their median. None while fewer than
// four steps agree or most recent steps do not, or where a frame would
// last less than a millisecond.
LostSlotRule::Spacing LostSlotRule::spacing_of(const TimeRun& run) const {
  const int n = run.stored;
  if (n < kLeastSteps) return {};
  double per_picture[kSteps], per_field[kSteps];
  for (int i = 0; i < n; i++) {
    per_picture[i] = static_cast<double>(run.steps[i].d);
    per_field[i] = per_picture[i] / run.steps[i].fields;
  }
  Spacing s;
  int agree = 0;
  double step = 0, field = 0;
  if ((agree = agreeing(per_picture, n, &step)) >= kLeastSteps) s = {Spaced::kPerPicture, step};
  // (Where every picture shows as many fields, per picture and per field
  // agree alike: the first stands.)
  int by_field = agreeing(per_field, n, &step, &field);
  if (by_field > agree) s = {Spaced::kPerField, step}, agree = by_field;
  // (Rounding to frames shows only where pictures show unlike fields:
  // steps of one picture each a field apart are a change of the rate.)
  by_field = 0;
  bool cadence = false;
  for (int i = 1; i < n; i++) cadence = cadence || run.steps[i].fields != run.steps[0].fields;
  for (int i = 0; i < n && cadence; i++)
    if (std::fabs(per_picture[i] - run.steps[i].fields * field) <= field * 9 / 8) by_field++;
  if (by_field > agree) {
    // (Steps rounded to frames are whole frames: their shortest, averaged,
    // is the frame more nearly than the median time per field, whose
    // rounding a long gap multiplies.)
    double shortest = per_picture[0], sum = 0;
    int ones = 0;
    for (int i = 1; i < n; i++) shortest = std::min(shortest, per_picture[i]);
    for (int i = 0; i < n; i++)
      if ((per_picture[i] - shortest) * 8 <= shortest) sum += per_picture[i], ones++;
    const double frame = sum / ones;
    s = {Spaced::kPerFieldInFrames, std::fabs(frame - 2 * field) * 4 <= field ? frame / 2 : field};
    agree = by_field;
  }
  const double frame = s.by == Spaced::kPerPicture ? s.step : 2 * s.step;
  if (agree < kLeastSteps || 2 * agree < n || frame * 1000 < static_cast<double>(second())) return {};
  return s;
}

// Where the picture of time t comes after the run: kStep at distance d
// from its last time; kBegun where it begins the run or a new time base (a
// gap of more than ten seconds, or a step back of more than one: parts
// joined, a clock reset); a picture before the last time (by up to a
// second) is shown out of its place and counted as one without a time
// that shows `fields` fields, kBack.
LostSlotRule::Followed LostSlotRule::follow(TimeRun& run, uint64_t t, int fields, int64_t* d) const {
  *d = 0;
  if (!run.anchored) return Followed::kBegun;
  *d = time_difference(t, run.last);
  if (*d < -second() || *d > 10 * second()) return Followed::kBegun;
  if (*d < 0) {
    run.untimed++;
    run.untimed_fields += fields;
    run.untimed_uncounted = true;
    return Followed::kBack;
  }
  return Followed::kStep;
}

// Moves the run on to t (after kStep or kBegun). A step is learnt from,
// shared among the pictures without a time in it where they show as many
// fields as the one before them (as several pictures of one PES packet do).
// A gap that lost pictures were found in is no step of the stream and is
// not learnt from: the next hole in the same stretch is measured at the
// spacing the pictures have, not at the hole before it.
void LostSlotRule::move_on(TimeRun& run, Followed f, int64_t d, uint64_t t, int fields, bool hole) const {
  if (f == Followed::kStep && !hole && run.untimed_lost == 0 && run.untimed_fields == run.untimed * run.fields) {
    run.steps[run.next] = Step{d / (run.untimed + 1), run.fields, run.untimed > 0};
    run.next = (run.next + 1) % kSteps;
    run.stored = std::min(run.stored + 1, kSteps);
  }
  run.anchored = true;
  run.last = t;
  run.fields = fields;
  run.untimed = run.untimed_fields = run.untimed_lost = 0;
  run.untimed_uncounted = false;
}

// What a gap of d after the run's last time holds at the spacing s (taken
// before the gap's own step): the pictures missing there and the frames
// they show. Per field: the fields of the gap less those the pictures
// around it show, two a frame (a field left over is no frame; where the
// times are rounded to frames, a field of the gap may be the rounding's);
// the pictures there are its fields at the fields per picture of the
// recent ones; per picture: the pictures that the gap holds beyond those read (half a
// step rounds down), each as many frames as the picture before the gap
// shows whole; the picture before the gap takes the longest step that
// recurs among the recent ones, and where that is longer than the spacing
// (the rate just fell) the gap is measured in it.
LostSlotRule::Gap LostSlotRule::gap_of(const TimeRun& run, int64_t d, const Spacing& s, double clock,
                                      int odd_fields) const {
  Gap g;
  if (s.by == Spaced::kNone) return g;
  const double steps = static_cast<double>(d) / s.step;
  if (s.by == Spaced::kPerPicture) {
    // (A mean step over pictures without a time tells no fall of the rate:
    // a time that a muxer gave the picture beside its own moves it.)
    const Step& newest = run.steps[(run.next + kSteps - 1) % kSteps];
    const double last = run.stored > 0 && !newest.mean ? static_cast<double>(newest.d) : 0;
    const double longest = std::max(s.step, last);
    const double step = longest * 8 > s.step * 9 ? longest : s.step;
    g.pictures = static_cast<long long>(std::ceil((static_cast<double>(d) - longest) / step - 0.5)) - run.untimed;
    g.frames = g.pictures * std::max(1, run.fields / 2);
  } else {
    // Times rounded to frames are measured on the frame grid where it is
    // known (clock_gap).
    long long fields = clock != kNoClock ? std::llround(clock)
                       : std::llround(steps) - run.fields - run.untimed_fields -
                             (s.by == Spaced::kPerFieldInFrames ? 1 : 0);
    // Where the parities around the gap tell odd from even: over a long
    // gap, the count of that kind nearest the times (whose rounding to
    // frames errs either way); else, of the two counts next to one of the
    // other kind, the one nearer the times.
    const double raw = steps - run.fields - run.untimed_fields;
    if (odd_fields >= 0 && clock == kNoClock && raw >= kClockedFields) {
      // (Between two equally near, the lower: times rounded down.)
      long long low = static_cast<long long>(std::floor(raw));
      if ((low & 1) != odd_fields) --low;
      fields = raw - static_cast<double>(low) <= static_cast<double>(low + 2) - raw ? low : low + 2;
    } else if (odd_fields >= 0 && fields > 0 && (fields & 1) != odd_fields) {
      fields += raw > static_cast<double>(fields) ? 1 : -1;
    }
    g.fields = std::max(0LL, fields);
    g.frames = fields / 2;
    // The pictures are counted in the fields the recent pictures show on
    // average (a 3:2 cadence: two and a half): a picture lost beside one
    // of another duration is still one.
    double shown_fields = 0;
    for (int i = 0; i < run.stored; i++) shown_fields += run.steps[i].fields;
    shown_fields = run.stored > 0 ? shown_fields / run.stored : run.fields;
    if (g.frames > 0) g.pictures = std::max(1LL, std::llround(static_cast<double>(fields) / shown_fields));
  }
  if (g.frames <= 0) g = Gap{};
  return g;
}

// The pictures that a decode gap after damage shows missing, at most: the
// steps of the gap beyond one step, at their mean, half a step rounding
// down, less the pictures without a time in it. (Pictures of unlike
// durations, as with pulldown repeats, have decode steps of unlike length:
// a long one may pass for a missing picture. The count only bounds the
// slots that the gaps in display order, where each picture's fields are
// known, are given.) The mean is that of the steps on the
// side of the gap where they are longer, a pause among them left out (a
// rate that falls or rises next to
// the damage: the pictures lost are not counted at the faster rate, so
// that no more slots are given than the recording plays); the steps before
// the gap alone count while too few come after it, those after it alone
// where too few came before (damage among the first pictures). -1 while
// neither side has enough.
long long LostSlotRule::missing_in(const DecodeGap& g) const {
  double mean = g.mean, longest = g.longest;
  if (g.after_n >= 2) {
    double most = 0;
    const double after = cadence_mean(g.after, g.after_n, &most);
    if (mean <= 0 && g.after_n < kLeastSteps) return -1;
    if (after > mean) {
      mean = after;
      if (longest <= 0) longest = most;
    }
  }
  if (mean <= 0) return -1;
  if (longest * 1000 < static_cast<double>(second())) return 0;
  const long long missing =
      static_cast<long long>(std::ceil((static_cast<double>(g.d) - mean) / mean - 0.5)) - g.untimed;
  return std::max(0LL, missing);
}

void LostSlotRule::measure_decode_gaps() {
  while (!decode_gaps_.empty()) {
    const long long missing = missing_in(decode_gaps_.front());
    if (missing < 0) return;
    missing_in_decode_order_ += missing;
    decode_gaps_.erase(decode_gaps_.begin());
  }
}

void LostSlotRule::read(uint64_t position, uint64_t pts, uint64_t dts, bool left_out) {
  if (!pes_) {
    note_time(pts, true, left_out);
    return;
  }
  if (!damage_ahead_.empty() && damage_ahead_.front() <= position) {
    // (Positions are noted in stream order.)
    size_t passed = 0;
    while (passed < damage_ahead_.size() && damage_ahead_[passed] <= position) passed++;
    damage_ahead_.erase(damage_ahead_.begin(), damage_ahead_.begin() + static_cast<long>(passed));
    decode_gap_due_ = true;
  }
  if (dts == kNoTime) {
    if (decoded_run_.anchored) decoded_run_.untimed++, decoded_run_.untimed_fields += 2;
  } else {
    int64_t d = 0;
    const Followed f = follow(decoded_run_, dts, 2, &d);
    // The step over damage is measured once the steps after it are read
    // too (by the time its pictures are written); it is no step of the
    // stream, and those after it are learnt for the gaps that wait.
    const bool hole = f == Followed::kStep && decode_gap_due_;
    if (hole && decode_gaps_.size() < kDamageRemembered) {
      DecodeGap g;
      g.d = d;
      g.untimed = decoded_run_.untimed;
      if (decoded_run_.stored >= kLeastSteps) {
        // The most recent steps (half the run: a rate that changed a few
        // pictures before the damage is the rate there).
        const int recent = std::min(decoded_run_.stored, kSteps / 2);
        double steps[kSteps];
        for (int i = 1; i <= recent; i++)
          steps[i - 1] = static_cast<double>(decoded_run_.steps[(decoded_run_.next - i + kSteps) % kSteps].d);
        g.mean = cadence_mean(steps, recent);
        g.longest = longest_recurring_step(decoded_run_, kSteps / 2);
      }
      decode_gaps_.push_back(g);
    } else if (f == Followed::kStep && decoded_run_.untimed == 0) {
      for (DecodeGap& g : decode_gaps_)
        if (g.after_n < kStepsAfterGap) g.after[g.after_n++] = static_cast<double>(d);
    }
    if (f != Followed::kBack) move_on(decoded_run_, f, d, dts, 2, hole);
    decode_gap_due_ = false;
  }
  note_time(pts, damage_ahead_.empty(), left_out);
}

void LostSlotRule::cut(long long pictures) {
  if (pictures <= 0) return;
  damage_seen_ = true;
  missing_in_decode_order_ += pictures;
  // The pictures cut off lie next to the last one read.
  if (stretches_.size() < kDamageRemembered) stretches_.push_back({});
  stretches_.back().frames_lost = true;
  if (last_read_ != kNoTime) widen(stretches_.back(), last_read_);
}

// A frame: at the spacing of the shown times, at the stated rate before
// they show one.
double LostSlotRule::frame_length() const {
  const Spacing s = spacing_of(shown_run_);
  return s.by == Spaced::kNone ? static_cast<double>(frame_) : s.by == Spaced::kPerPicture ? s.step : 2 * s.step;
}

uint64_t LostSlotRule::time_moved(uint64_t time, int pictures) const {
  if (time == kNoTime || frame_ <= 0) return kNoTime;
  const int64_t by = pictures * std::llround(frame_length());
  // (Order counts that move a time by more than a second are damaged: a
  // group's pictures stand closer.)
  if (by > second() || by < -second()) return kNoTime;
  if (pes_) return (time + static_cast<uint64_t>(by)) & (kPtsModulus - 1);
  if (by < 0 && static_cast<uint64_t>(-by) > time) return kNoTime;
  return time + static_cast<uint64_t>(by);
}

void LostSlotRule::check_display_order(uint64_t earlier, uint64_t later) {
  if (earlier == kNoTime || later == kNoTime) return;
  // (Next to damage a picture may have taken a time that is not its own,
  // as one whose slices came after a lost picture's packet header: that
  // tells nothing of the container's times.)
  if (damage_seen_ && next_to_damage(earlier, later, second())) return;
  if (frame_ > 0 && 2 * time_difference(later, earlier) < frame_) times_unordered_ = true;
}

bool LostSlotRule::shown_before(uint64_t earlier, uint64_t later) const {
  if (earlier == kNoTime || later == kNoTime) return false;
  const int64_t d = time_difference(later, earlier);
  return frame_ > 0 && 2 * d >= frame_ && d <= 10 * second();
}

// Where times are a picture's first field rounded down to a frame of the
// display rate (pulldown stamped at that rate), the fields that the
// pictures missing before a picture shown at t show: t falls on one frame
// of the grid that the recent pictures' times and field positions lay
// (the frame most of them give), so the picture begins at the first or the
// second field of that frame; of the two, the fields missing are those
// that continue the cadence of the pictures before it (after a picture of
// b fields that followed one of a: a, b, a, b ...), else the fewer.
// kNoClock while fewer than four pictures are known.
double LostSlotRule::clock_gap(uint64_t t, double field) const {
  if (clock_.n < FieldClock::kKept / 2 || field <= 0) return kNoClock;
  const long long expected = clock_.position + shown_run_.fields + shown_run_.untimed_fields;
  // The run's first field may stand at either half of a frame (phase):
  // the one under which the recent pictures' frames lie as their times do.
  const int last = (clock_.next + FieldClock::kKept - 1) % FieldClock::kKept;
  auto frame_of = [&](int i, int phase) { return (clock_.at[i] + phase) / 2; };
  int fit[2] = {0, 0};
  for (int phase = 0; phase < 2; phase++)
    for (int i = 0; i < clock_.n; i++)
      if (frame_of(last, phase) - frame_of(i, phase) ==
          std::llround(static_cast<double>(time_difference(clock_.t[last], clock_.t[i])) / (2 * field)))
        fit[phase]++;
  const int phase = fit[1] > fit[0] ? 1 : 0;
  long long frames[FieldClock::kKept] = {};
  const int n = clock_.n;
  for (int i = 0; i < n; i++)
    frames[i] = frame_of(i, phase) + std::llround(static_cast<double>(time_difference(t, clock_.t[i])) / (2 * field));
  long long k = frames[0];
  for (int i = 0, best = 0; i < n; i++) {
    int same = 0;
    for (int j = 0; j < n; j++) same += frames[j] == frames[i];
    if (same > best || (same == best && frames[i] < k)) best = same, k = frames[i];
  }
  const long long fewer = 2 * k - phase - expected, more = fewer + 1;
  if (more < 2) return 0;  // no picture fits before it
  if (fewer < 2) return static_cast<double>(more);
  // (In a 3:2 cadence a picture of two fields follows one of three and
  // the other way round; otherwise pictures show as many as the last.)
  const int b = shown_run_.fields;
  bool three = false, two = false;
  for (int i = 0; i < shown_run_.stored; i++) three |= shown_run_.steps[i].fields == 3, two |= shown_run_.steps[i].fields == 2;
  const int a = three && two && (b == 2 || b == 3) ? 5 - b : b;
  long long sum = 0;
  for (int i = 0; sum < more && shown_run_.untimed == 0; i++) {
    sum += i % 2 == 0 ? a : b;
    if (sum == fewer || sum == more) return static_cast<double>(sum);
  }
  return static_cast<double>(fewer);
}

// The pictures missing before a picture of order count `order`, as the
// counts of the pictures written show: where they rise by one step (seen
// kLeastSteps times running), a rise of k steps leaves k - 1 pictures out.
// The counts show where pictures are missing even where their PES carry
// no time, and are whole where times rounded to frames are not. -1 where
// they tell nothing (a new group, or a rise of no whole number of steps).
long long LostSlotRule::missing_by_order(long long order) const {
  if (orders_skip_ || order == kNoOrder || last_order_ == kNoOrder || order <= last_order_ || order_step_ <= 0 ||
      order_steps_ < kLeastSteps)
    return -1;
  const long long rise = order - last_order_;
  if (rise % order_step_ != 0 || rise / order_step_ > kOrderReach) return -1;
  return rise / order_step_ - 1;
}

// A rise of the step learnt confirms it; a rise shorter than it, or of no
// whole number of steps, begins learning anew (a longer one is a gap).
void LostSlotRule::learn_order(long long order) {
  if (order != kNoOrder && last_order_ != kNoOrder && order > last_order_) {
    const long long rise = order - last_order_;
    if (rise == order_step_)
      order_steps_++;
    else if (order_step_ <= 0 || rise < order_step_ || rise % order_step_ != 0)
      order_step_ = rise, order_steps_ = 1;
  }
  last_order_ = order;
}

// The fields the last pictures written show: fewest, most and on average
// (two each before any).
LostSlotRule::FieldsShown LostSlotRule::recent_fields() const {
  if (recent_fields_n_ == 0) return {};
  FieldsShown f{recent_fields_[0], recent_fields_[0], 0};
  for (int i = 0; i < recent_fields_n_; i++) {
    f.least = std::min(f.least, recent_fields_[i]);
    f.most = std::max(f.most, recent_fields_[i]);
    f.mean += recent_fields_[i];
  }
  f.mean /= recent_fields_n_;
  return f;
}

// The fields of `pictures` pictures missing by their order counts: as many
// as the last pictures written show on average, within as few and as many
// as they show one by one, of the parity the fields around them show where
// that is known.
LostSlotRule::Gap LostSlotRule::order_gap(long long pictures, int odd_fields) const {
  const FieldsShown recent = recent_fields();
  const double raw = static_cast<double>(pictures) * recent.mean;
  const long long lo = pictures * recent.least, hi = pictures * recent.most;
  long long fields = std::min(std::max(std::llround(raw), lo), hi);
  if (odd_fields >= 0 && (fields & 1) != odd_fields) {
    if (fields + 1 <= hi && (raw >= static_cast<double>(fields) || fields - 1 < lo))
      ++fields;
    else if (fields - 1 >= lo)
      --fields;
  }
  Gap g;
  g.pictures = pictures;
  g.fields = fields;
  g.frames = fields / 2;
  return g;
}

// Whether pictures missing before one without a time, whose order count
// is `order`, stand next to damage: a stretch comes within eight frames
// of the time from the last timed picture written to where the counts
// put this one (a second on where they cannot).
bool LostSlotRule::near_damage_untimed(long long order) const {
  const uint64_t from = shown_run_.last;
  int64_t to_by = second();
  if (order_time_ != kNoTime && per_order_ > 0 && order > order_at_ && order - order_at_ <= kOrderReach)
    to_by = time_difference(order_time_, from) + std::llround(static_cast<double>(order - order_at_) * per_order_);
  const double frame = frame_length();
  const int64_t margin = frame > 0 ? std::min(second(), static_cast<int64_t>(std::llround(8 * frame))) : second();
  const uint64_t to = from + static_cast<uint64_t>(to_by);
  return next_to_damage(from, pes_ ? to & (kPtsModulus - 1) : to, margin) != nullptr;
}

// The decode order's gaps bound the pictures that the times give slots
// (`counted`: the order counts gave them, which are whole, and decode times
// rounded to frames may pass a picture of a cadence over: one more); the
// slots given count against them.
void LostSlotRule::bound_by_decode_order(Gap& g, bool counted) {
  if (g.frames < 1 || !pes_) return;
  measure_decode_gaps();
  // While a damage's decode gap waits to be measured (no decode time read
  // past it yet, as where most PES carry none, or too few steps after
  // it), the decode order bounds nothing: the slots given now count
  // against it once it is measured.
  const bool unmeasured = decode_gap_due_ || !decode_gaps_.empty() || !damage_ahead_.empty();
  const long long bound = std::max(0LL, missing_in_decode_order_) + (counted ? 1 : 0);
  if (!unmeasured && g.pictures > bound) {
    g.frames = g.frames * bound / g.pictures;
    g.pictures = bound;
  }
  missing_in_decode_order_ -= g.pictures;
}

long long LostSlotRule::shown(uint64_t time, int fields, long long order, int odd_fields, long long order_wrap) {
  fields = std::min(std::max(fields, 1), 6);
  // A time more than a second past every picture read since (the writer
  // follows the reader by a group) is no picture's time but damage's: the
  // picture is taken as one without a time, not as the end of a gap.
  if (time != kNoTime && damage_seen_ && last_read_ != kNoTime && time_difference(time, last_read_) > second())
    time = kNoTime;
  const bool timed = time != kNoTime;
  // (Counts that skip where nothing was lost, as some encoders' do, tell
  // nothing from then on.)
  long long by_order = missing_by_order(order);
  if (by_order > 0 && !damage_seen_) orders_skip_ = true;
  if (!damage_seen_ || times_unordered_) by_order = -1;
  learn_order(order);
  recent_fields_[recent_fields_next_] = fields;
  recent_fields_next_ = (recent_fields_next_ + 1) % kFieldsKept;
  recent_fields_n_ = std::min(recent_fields_n_ + 1, kFieldsKept);
  if (!timed && by_order >= 0 && shown_run_.anchored) {
    // A picture without a time whose order count shows the pictures
    // missing before it: they and it count in the run as pictures without
    // a time, so that the gap before the next timed picture holds them.
    Gap g;
    if (by_order > 0 && near_damage_untimed(order)) g = order_gap(by_order, odd_fields);
    bound_by_decode_order(g, true);
    shown_run_.untimed += 1 + static_cast<int>(g.pictures);
    shown_run_.untimed_fields += fields + static_cast<int>(g.fields);
    shown_run_.untimed_lost += static_cast<int>(g.pictures);
    return give(g);
  }
  // (Counts of one group rise with the display order; a group begins them
  // anew, and a picture counted before the last one timed is left untimed.)
  if (!timed && order != kNoOrder && order_time_ != kNoTime && per_order_ > 0 && order > order_at_ &&
      order - order_at_ <= kOrderReach) {
    const int64_t by = std::llround(static_cast<double>(order - order_at_) * per_order_);
    time = pes_ ? (order_time_ + static_cast<uint64_t>(by)) & (kPtsModulus - 1) : order_time_ + static_cast<uint64_t>(by);
  }
  if (time == kNoTime) {
    if (shown_run_.anchored) {
      shown_run_.untimed++;
      shown_run_.untimed_fields += fields;
      shown_run_.untimed_uncounted = true;
    }
    return 0;
  }
  const uint64_t from = shown_run_.last;
  int64_t d = 0;
  const Followed f = follow(shown_run_, time, fields, &d);
  if (f == Followed::kBack) return 0;
  Gap g;
  bool clocked = false, counted = false, pause = false;
  const DamageStretch* at_damage = nullptr;
  if (f == Followed::kStep && damage_seen_ && !times_unordered_) {
    // Before the shown times show a spacing, PES decode times may: those of
    // the group read, learnt from the same pictures.
    Spacing s = spacing_of(shown_run_);
    const bool shown_spacing = s.by != Spaced::kNone;
    if (!shown_spacing && pes_ && shown_run_.stored < kLeastSteps) s = spacing_of(decoded_run_);
    const double frame = s.by == Spaced::kPerPicture ? s.step : 2 * s.step;
    const DamageStretch* at =
        s.by == Spaced::kNone
            ? nullptr
            : next_to_damage(from, time, std::min(second(), static_cast<int64_t>(std::llround(8 * frame))));
    // A gap over a fall in the rate is measured in the spacing of the
    // pictures after it, where that is longer by more than an eighth.
    if (at && s.by == Spaced::kPerPicture) {
      const double after = spacing_after(*at);
      if (after * 8 > s.step * 9) s.step = after;
    }
    // (Only short gaps are measured on the clock: over a long one the
    // times' rounding may pass for the cadence of the pictures lost there.)
    clocked = s.by == Spaced::kPerFieldInFrames && static_cast<double>(d) <= kClockedFields * s.step;
    if (at) g = gap_of(shown_run_, d, s, clocked ? clock_gap(time, s.step) : kNoClock, odd_fields);
    at_damage = at;
    // The order counts: where they show no picture missing, a gap of a
    // picture at most that the times show is their rounding. Where the
    // shown times are whole (not rounded to frames, nor of pictures of
    // unlike fields, as 3:2 pulldown), they tell the gap, and counts that
    // skip away from damage tell nothing from then on. Elsewhere (times
    // rounded, or no spacing of the shown times yet, as where most PES
    // carry none) the counts tell how many pictures are missing next to
    // damage, within a picture of what the times show; the times, where
    // they agree, how many fields those show.
    const FieldsShown recent = recent_fields();
    const bool whole = shown_spacing && recent.least == recent.most &&
                       (s.by == Spaced::kPerPicture || s.by == Spaced::kPerField);
    const bool near = at ? std::llabs(g.pictures - by_order) <= 1 : next_to_damage(from, time, second()) != nullptr;
    // Counts that show fewer pictures missing than a gap of the times
    // whose excess lies off every whole number of the counts' wraps (by
    // more than a picture, the times' rounding): the excess was not lost.
    // (Not where the pictures' numbering broke: the counts may have begun
    // anew with a picture lost there.)
    const long long wrap = order_step_ > 0 ? order_wrap / order_step_ : 0;
    const long long excess = g.pictures - std::max(by_order, 0LL);
    const bool paused = by_order >= 0 && excess > 1 && wrap >= kLeastSteps && !(at && at->numbering) &&
                        std::min(excess % wrap, wrap - excess % wrap) > 1;
    if (!timed || by_order < 0 || shown_run_.untimed_uncounted) {
      // (A time the counts gave, or counts that reach back over only part
      // of the gap: the times' gap.)
    } else if (by_order == 0 && (g.pictures <= 1 || paused)) {
      g = Gap{};
      pause = paused;
    } else if (paused) {
      g = order_gap(by_order, odd_fields);
      counted = pause = true;
    } else if (whole) {
      if (!at && by_order > 0) orders_skip_ = true;
    } else if (by_order > 0 && near) {
      if (g.pictures != by_order) g = order_gap(by_order, odd_fields);
      counted = true;
    }
  }
  // Next to damage that took no whole picture, the pictures missing are
  // those the analysis left out.
  if (!pes_ && at_damage && !at_damage->frames_lost && g.pictures > 0) {
    const long long left = std::max(0LL, left_out_ - left_out_given_);
    if (g.pictures > left) {
      g.frames = g.frames * left / g.pictures;
      g.fields = g.fields * left / g.pictures;
      g.pictures = left;
    }
    left_out_given_ += g.pictures;
  }
  bound_by_decode_order(g, counted);
  // (After a gap measured otherwise the positions are not known: the
  // clock begins again.)
  if (f == Followed::kBegun || (g.fields > 0 && !clocked)) {
    clock_ = FieldClock{};
  } else {
    clock_.position += shown_run_.fields + shown_run_.untimed_fields + g.fields;
  }
  clock_.t[clock_.next] = time;
  clock_.at[clock_.next] = clock_.position;
  clock_.next = (clock_.next + 1) % FieldClock::kKept;
  clock_.n = std::min(clock_.n + 1, FieldClock::kKept);
  // (A pause is no step of the rate either.)
  move_on(shown_run_, f, d, time, fields, g.frames >= 1 || g.pictures > 0 || pause);
  if (timed && order != kNoOrder) {
    if (order_time_ != kNoTime && order > order_at_ && f == Followed::kStep && g.frames < 1) {
      const int64_t since = time_difference(time, order_time_);
      if (since > 0) {
        const double per = static_cast<double>(since) / static_cast<double>(order - order_at_);
        per_order_ = per_order_ > 0 ? (3 * per_order_ + per) / 4 : per;
      }
    }
    order_time_ = time;
    order_at_ = order;
  }
  return give(g);
}

// The lost slots of a gap, within kMostLostSlots in all.
long long LostSlotRule::give(Gap g) {
  if (g.frames < 1) return 0;
  g.frames = std::max(0LL, std::min(g.frames, kMostLostSlots - lost_));
  lost_ += g.frames;
  return g.frames;
}
