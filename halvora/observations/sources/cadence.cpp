#include "halvora/observations/sources/cadence.hpp"

namespace halvora {

bool is_due(Cadence cadence, int cycles_since_run, bool context_changed) {
  switch (cadence.kind) {
    case CadenceKind::kEveryCycle:
      return true;
    case CadenceKind::kEveryNthCycle:
      return cycles_since_run >= cadence.period;
    case CadenceKind::kContextChangeOrEveryNthCycle:
      return context_changed || cycles_since_run >= cadence.period;
  }
  return true;
}

}  // namespace halvora
