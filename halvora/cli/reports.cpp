#include "halvora/cli/reports.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ostream.h>

namespace halvora {
namespace {

constexpr std::string_view kDash = "\xe2\x80\x94";  // "—"

std::string step_name(const std::optional<std::string>& step) { return step.value_or("?"); }

}  // namespace

bool print_health(std::ostream& out, const Config& config, std::string_view api_key_source,
                  const std::vector<CheckResult>& results, std::string_view indent) {
  if (indent.empty()) {
    out << "Halvora health check\n" << std::string(60, '=') << "\n\n";
    const std::pair<std::string_view, std::string> settings[] = {
        {"HALVORA_HOME", config.HALVORA_HOME.string()},
        {"WIKI_DIR", config.WIKI_DIR.string()},
        {"INTEGRATE_MODEL", config.INTEGRATE_MODEL},
        {"VISION_MODEL", config.VISION_MODEL},
        {"REFLECT_MODEL", config.REFLECT_MODEL},
        {"API key source", std::string(api_key_source)},
    };
    for (const auto& [label, value] : settings) fmt::print(out, "  {:<17}= {}\n", label, value);
    out << '\n';
  }
  bool all_ok = true;
  for (const CheckResult& r : results) {
    out << indent << (r.ok ? "\xe2\x9c\x93" : "\xe2\x9c\x97") << ' ' << r.name << ": " << r.detail
        << '\n';
    if (!r.ok) {
      out << indent << "  fix: " << r.fix << '\n';
      all_ok = false;
    }
  }
  if (indent.empty() && !all_ok) {
    out << "\nOne or more checks failed. Address the fixes above, then re-run.\n";
  }
  return all_ok;
}

void print_linkify(std::ostream& out, const LinkifyReport& report, bool dry_run) {
  out << "linkify" << (dry_run ? " (dry-run)" : "") << ": scanned " << report.pages_scanned
      << " pages\n";
  if (report.pages_changed > 0) {
    out << "  added " << report.links_added << " link(s) across " << report.pages_changed
        << " page(s)\n";
    std::vector<std::pair<std::string, int>> counts(report.links_by_slug.begin(),
                                                    report.links_by_slug.end());
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [slug, count] : counts) {
      fmt::print(out, "    {:>3}\xc3\x97 [[{}]]\n", count, slug);
    }
  } else {
    out << "  no changes\n";
  }
  if (!report.broken_refs.empty()) {
    out << "  " << report.broken_refs.size() << " broken ref(s):\n";
    for (const auto& [source, target] : report.broken_refs) {
      out << "    " << source << " \xe2\x86\x92 [[" << target << "]]\n";
    }
  }
}

void print_onboard_start(std::ostream& out, const std::optional<std::string>& only, int days) {
  if (only) {
    out << "Onboarding: running " << *only << " step (" << days << " days)\xe2\x80\xa6\n";
  } else {
    out << "Onboarding: running all pending steps (" << days << " days)\xe2\x80\xa6\n";
  }
}

void print_onboard_progress(std::ostream& out, const BatchProgress& progress) {
  out << "  [" << step_name(progress.step) << "] batch " << progress.batch << '/'
      << progress.total_batches << ' ' << kDash << ' ' << progress.pages_written
      << " page update(s) so far\n";
}

void print_onboard_summaries(std::ostream& out, const std::vector<StepSummary>& summaries) {
  if (summaries.empty()) {
    out << "Nothing to do.\n";
    return;
  }
  bool did_work = false;
  for (const StepSummary& s : summaries) {
    const std::string step = step_name(s.step);
    const std::string prefix = "  [" + step + "] ";
    if (s.skipped == "already_done") {
      out << prefix << "already done (use --force to re-run)\n";
    } else if (s.skipped == "no_self_page") {
      out << prefix << "skipped " << kDash
          << " no self-page in the wiki. Create `Halvora/people/<your-slug>.md` with YAML "
             "frontmatter containing `self: true` and `email: you@example.com`, then re-run "
             "`halvora onboard`.\n";
      return;
    } else if (s.skipped == "imessage_no_access" || s.skipped == "whatsapp_no_access") {
      out << prefix << "skipped " << kDash << " access denied. " << s.fix << '\n';
    } else if (s.skipped == "imessage_db_missing" || s.skipped == "whatsapp_db_missing") {
      out << prefix << "skipped " << kDash << " database not present on this Mac\n";
    } else if (!s.skipped.empty()) {
      out << prefix << "skipped " << kDash << ' ' << s.skipped << '\n';
    } else {
      out << prefix << "done " << kDash << ' ' << s.pages_written.value_or(0)
          << " page update(s) from " << s.observations_fetched.value_or(0) << " item(s) across "
          << s.batches_run.value_or(0) << " batch(es)\n";
      did_work = true;
    }
  }
  out << (did_work ? "Onboarding complete.\n" : "No new onboarding work was performed.\n");
}

}  // namespace halvora
