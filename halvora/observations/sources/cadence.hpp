// How often an observation source runs, counted in collection cycles (one
// cycle every `observe_interval`, 3 seconds by default).
#pragma once

namespace halvora {

enum class CadenceKind {
  kEveryCycle,
  kEveryNthCycle,
  // On the cycles where the screen context changed (another application or
  // window title in front), and otherwise every Nth cycle.
  kContextChangeOrEveryNthCycle,
};

struct Cadence {
  CadenceKind kind = CadenceKind::kEveryCycle;
  int period = 1;  // N; 1 for kEveryCycle

  static constexpr Cadence every_cycle() { return {CadenceKind::kEveryCycle, 1}; }
  static constexpr Cadence every_nth_cycle(int n) { return {CadenceKind::kEveryNthCycle, n}; }
  static constexpr Cadence on_context_change_or_every_nth_cycle(int n) {
    return {CadenceKind::kContextChangeOrEveryNthCycle, n};
  }

  friend constexpr bool operator==(const Cadence&, const Cadence&) = default;
};

// Whether a source is due on this cycle. `cycles_since_run` counts this
// cycle: 1 on the first cycle after the source last ran, or after it was
// registered. A source that is due runs and starts counting again from 0,
// so an every-3rd source runs on cycles 3, 6, 9... A period below 1 counts
// as 1.
[[nodiscard]] bool is_due(Cadence cadence, int cycles_since_run, bool context_changed);

}  // namespace halvora
