// The rule of lost slots: where pictures that damage took leave frames
// without a picture of their own ("LOST" lines of the index). The rule
// reads nothing itself and keeps no state beyond its object: the analyses
// hand it what they read (each picture's times as the stream states them,
// in decode order, then the times and fields of the pictures written, in
// display order, and the places where reading met damage), and it answers
// how many lost slots stand before each picture written.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "pes.h"

class LostSlotRule {
 public:
  // The clock of the times: PES times (90 kHz, wrapping at 2^33) or
  // container times in nanoseconds (Matroska, whose damage positions are
  // times too); and one frame of the declared rate in that unit (0 where
  // none is known), which only bounds what the times show.
  void set_clock(bool pes, int64_t frame);

  // Reading met damage at position (a byte position in PES input, a time
  // in Matroska input). `frames_lost`: bytes that may have held whole
  // pictures were lost there; damage inside Matroska frames that were read
  // (each keeps its place by its time) loses none: the pictures missing
  // next to it are only those the analysis left out (left_out).
  // `numbering`: the damage is a break of the pictures' own numbering (a
  // loss the container did not show): the order counts across it may have
  // begun anew with a picture lost there, and tell no pause.
  void damage(uint64_t position, bool frames_lost = true, bool numbering = false);
  // The pictures that the analysis left out so far, in all (each one's
  // frame is missing from the pictures written).
  void left_out(long long pictures) { left_out_ = pictures; }
  // The pictures read from here on belong to another input file: decode
  // times begin a run of their own.
  void new_part();
  // A picture read, in decode order: its position (PES input: where its
  // access unit begins; Matroska: unused), its presentation and decode
  // times (kNoTime for none) and whether pictures are being left out after
  // damage (their times still widen the damage's stretch).
  void read(uint64_t position, uint64_t pts, uint64_t dts, bool left_out);
  // Pictures shown before the last one read and coded after it, that the
  // end of the input cut off.
  void cut(long long pictures);
  // A picture written, in display order, with its time (kNoTime for none)
  // and the fields it shows (2 a frame; 3 with a field repeated, 4 and 6
  // with the frame doubled or tripled): the lost slots that stand before
  // it (one a frame of the pictures lost there).
  // `order`: the picture's order count in its group (kNoOrder where the
  // analysis has none). Where the counts rise by a steady step, a longer
  // rise next to damage shows the pictures missing there, with or without
  // times; elsewhere a picture without a time takes one from its count, at
  // the time per count of the timed pictures before it, so that a gap
  // before it is seen where it stands.
  // `odd_fields`: whether the fields lost before it are odd in number (1)
  // or even (0), as the parities of the fields around them show (fields
  // alternate), -1 where unknown: the fields a gap is measured in then
  // have that parity, the one the times come nearer.
  // `order_wrap`: the rise after which the counts come round to the same
  // values (a loss of that many counts' pictures leaves them rising by a
  // step as if nothing were missing); 0 where the analysis knows none.
  // Where the counts show fewer pictures missing than a gap of the times
  // holds, an excess that such a loss cannot explain (no whole number of
  // wraps' pictures) is no loss: it is a pause (a still of a
  // variable-rate file) or a rate that fell.
  static constexpr long long kNoOrder = INT64_MIN;
  long long shown(uint64_t time, int fields, long long order = kNoOrder, int odd_fields = -1,
                  long long order_wrap = 0);

  // The order counts of the pictures written from here on are not
  // comparable with those before.
  void orders_begin_anew() { last_order_ = kNoOrder; }

  // Two pictures written one after the other, with nothing lost between
  // them that the analysis knows of: where the later has the earlier's
  // time, the times are no presentation times and no slot is given.
  void check_display_order(uint64_t earlier, uint64_t later);
  // Whether `earlier` is shown at least half a frame before `later` (the
  // two less than ten seconds apart); false where either has no time.
  bool shown_before(uint64_t earlier, uint64_t later) const;
  // A time moved by the given number of pictures at the spacing of the
  // pictures written so far (a frame of the declared rate while they show
  // none); kNoTime stays.
  uint64_t time_moved(uint64_t time, int pictures) const;

  bool damage_seen() const { return damage_seen_; }
  long long lost() const { return lost_; }

  // Lost slots at most in one run: each gap holds at most ten seconds of
  // frames of a millisecond or more, and only gaps next to damage get any.
  static constexpr long long kMostLostSlots = 1 << 20;

  // Reorder-size bounds, public for the table tests.
  static constexpr int kSteps = 16;
  static constexpr int kAfterDamage = 9;
  static constexpr int kReorderRead = 4;  // pictures read after damage that widen its stretch
  static constexpr size_t kDamageRemembered = 16;

  // The runs of times and their spacing (internal; named here so that the
  // rule's parts can be plain functions of them).
  struct Step {
    int64_t d;   // from one time to the next
    int fields;  // that the earlier picture shows
    bool mean;   // the mean step over pictures without a time between the two
  };
  struct TimeRun {
    bool anchored = false;
    uint64_t last = 0;
    int fields = 2;           // shown by the picture of the last time
    int untimed = 0;          // pictures since it without a time (or shown before it)
    int untimed_fields = 0;   // the fields they show
    int untimed_lost = 0;     // of them, pictures lost (given slots by their order counts)
    bool untimed_uncounted = false;  // one of them had no order count to follow the one before
    Step steps[kSteps] = {};  // a ring: `stored` steps, the next written at `next`
    int stored = 0, next = 0;
  };
  enum class Spaced { kNone, kPerPicture, kPerField, kPerFieldInFrames };
  struct Spacing {
    Spaced by = Spaced::kNone;
    double step = 0;  // per picture or per field
  };
  struct DamageStretch {
    uint64_t lo = kNoTime, hi = kNoTime;
    uint64_t after[kAfterDamage] = {};  // times of the first pictures read after the damage
    int read_after = 0;
    bool untimed_after = false;  // a picture without a time was read among them
    bool frames_lost = false;    // damage in it may have taken whole pictures (damage())
    bool numbering = false;      // a break of the pictures' numbering lies in it (damage())
  };
  // A step of the decode times over damage, with the steps around it.
  static constexpr int kStepsAfterGap = 8;
  struct DecodeGap {
    int64_t d = 0;
    int untimed = 0;                // pictures without a time in it
    double mean = 0, longest = 0;   // of the steps before it; 0 where too few were read
    double after[kStepsAfterGap] = {};  // the steps after it
    int after_n = 0;
  };
  struct Gap {
    long long pictures = 0, frames = 0, fields = 0;
  };
  // The field positions of the last pictures written (fields shown since
  // the run began, lost ones counted) and their times.
  struct FieldClock {
    static constexpr int kKept = 8;
    uint64_t t[kKept] = {};
    long long at[kKept] = {};
    int n = 0, next = 0;
    long long position = 0;  // of the picture written last
  };

 private:
  enum class Followed { kBegun, kBack, kStep };

  int64_t second() const { return pes_ ? 90000 : 1000000000; }
  int64_t time_difference(uint64_t later, uint64_t earlier) const;
  void widen(DamageStretch& s, uint64_t t) const;
  const DamageStretch* next_to_damage(uint64_t from, uint64_t to, int64_t margin) const;
  double spacing_after(const DamageStretch& s) const;
  Spacing spacing_of(const TimeRun& run) const;
  Followed follow(TimeRun& run, uint64_t t, int fields, int64_t* d) const;
  void move_on(TimeRun& run, Followed f, int64_t d, uint64_t t, int fields, bool hole) const;
  static constexpr double kNoClock = -1e9;
  static constexpr int kClockedFields = 16;  // the longest gap measured on the field clock
  static constexpr long long kOrderReach = 64;  // the most counts an untimed picture's time is moved by
  Gap gap_of(const TimeRun& run, int64_t d, const Spacing& s, double clock, int odd_fields) const;
  double clock_gap(uint64_t t, double field) const;
  double frame_length() const;
  long long missing_by_order(long long order) const;
  void learn_order(long long order);
  struct FieldsShown {
    int least = 2, most = 2;
    double mean = 2;
  };
  FieldsShown recent_fields() const;
  Gap order_gap(long long pictures, int odd_fields) const;
  bool near_damage_untimed(long long order) const;
  void bound_by_decode_order(Gap& g, bool counted);
  long long give(Gap g);
  long long missing_in(const DecodeGap& g) const;
  void note_time(uint64_t t, bool past_damage, bool left_out);
  void measure_decode_gaps();

  bool pes_ = true;
  int64_t frame_ = 0;
  bool damage_seen_ = false;
  bool times_unordered_ = false;  // the container's times are no presentation times
  std::vector<DamageStretch> stretches_;  // at most kDamageRemembered; a further one widens the last
  bool stretch_open_ = false;             // the last stretch waits for the first timed picture after its damage
  // PES input: damage positions that no picture read has reached yet (the
  // reader notes damage as it reads ahead of the pictures), in stream order.
  std::vector<uint64_t> damage_ahead_;
  bool decode_gap_due_ = false;  // the next decode time follows damage
  uint64_t last_read_ = kNoTime;  // the time of the picture read last
  TimeRun shown_run_, decoded_run_;
  FieldClock clock_;  // of the pictures written
  // The last timed picture written with an order count, and the time per
  // count that such pictures showed (0 while unknown).
  uint64_t order_time_ = kNoTime;
  long long order_at_ = 0;
  double per_order_ = 0;
  // The order count of the picture written last (kNoOrder for none), the
  // step by which the counts of the pictures written rise and how many
  // rises running showed it; and the fields the last pictures written show.
  long long last_order_ = kNoOrder;
  bool orders_skip_ = false;  // the counts rose by more than a step where nothing was lost
  long long order_step_ = 0;
  int order_steps_ = 0;
  static constexpr int kFieldsKept = 8;
  int recent_fields_[kFieldsKept] = {};
  int recent_fields_n_ = 0, recent_fields_next_ = 0;
  // Pictures that the gaps in decode order show missing, not yet given
  // slots (PES input only).
  long long missing_in_decode_order_ = 0;
  // Decode gaps after damage not measured yet, in stream order.
  std::vector<DecodeGap> decode_gaps_;
  long long lost_ = 0;
  // Pictures left out by the analysis (left_out), and of them those given
  // slots next to damage that took no whole picture.
  long long left_out_ = 0, left_out_given_ = 0;
};
