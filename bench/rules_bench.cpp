// Rule evaluation over batches (resultsForMessages) and the highlight of one mailbox-list row.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "mail/driver.h"
#include "mail/highlighting.h"
#include "mail/host/hook_points.h"
#include "mail/rule_results.h"
#include "model/rule_set.h"
#include "platform/hook_runtime.h"
#include "platform/view.h"

#include "bench/bench_mail.h"
#include "bench/workload.h"

namespace {

namespace hp = mailhost::hook_points;

// The library every benchmark here installs: copies and moves look their folders up in it.
struct InstalledLibrary {
  InstalledLibrary() : account(bench::makeAccount()) {
    mailhost::setMailLibrary(std::make_shared<bench::BenchLibrary>(account));
  }
  std::shared_ptr<bench::BenchAccount> account;
};

InstalledLibrary& installedLibrary() {
  static InstalledLibrary library;
  return library;
}

// Arguments: batch size, rule count. Counters: conditions evaluated per second, all and the text
// conditions among them. The mail host evaluates the rule set it has loaded, so the rule set is
// loaded first, as a reload does; with `loaded` false it is a rule set of a tool that is not
// loaded (quillsort apply), which each call prepares anew.
void runBatches(benchmark::State& state, bench::RuleFamily family, bool loaded = true) {
  const auto& library = installedLibrary();
  const auto messages =
      bench::makeMessages(library.account, static_cast<std::size_t>(state.range(0)));
  const auto ruleSet = bench::makeRuleSet(static_cast<std::size_t>(state.range(1)), family);
  const auto evaluations = bench::conditionEvaluations(*ruleSet, messages);
  if (loaded) driverState().setCurrentRules(ruleSet);
  for (auto _ : state) {
    auto results = resultsForMessages(*ruleSet, messages, false, false);
    benchmark::DoNotOptimize(results);
  }
  driverState().setCurrentRules(nullptr);
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["conditions_per_second"] = benchmark::Counter(
      static_cast<double>(evaluations.all) * iterations, benchmark::Counter::kIsRate);
  state.counters["text_conditions_per_second"] = benchmark::Counter(
      static_cast<double>(evaluations.text) * iterations, benchmark::Counter::kIsRate);
  state.counters["conditions_per_batch"] = static_cast<double>(evaluations.all);
  state.counters["matches_per_batch"] = static_cast<double>(evaluations.matches);
}

void BM_ResultsForMessages_TextRules(benchmark::State& state) {
  runBatches(state, bench::RuleFamily::Text);
}
void BM_ResultsForMessages_MixedRules(benchmark::State& state) {
  runBatches(state, bench::RuleFamily::Mixed);
}
void BM_ResultsForMessages_UnloadedRuleSet(benchmark::State& state) {
  runBatches(state, bench::RuleFamily::Text, false);
}
BENCHMARK(BM_ResultsForMessages_TextRules)
    ->ArgNames({"messages", "rules"})
    ->ArgsProduct({{1, 100, 10000}, {10, 50, 200}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResultsForMessages_UnloadedRuleSet)
    ->ArgNames({"messages", "rules"})
    ->ArgsProduct({{1, 100}, {10, 200}})
    ->Unit(benchmark::kMicrosecond);
// Day and time conditions each make their own date formatters, which cost far more than text
// conditions; the large batch is left out so that a run of scripts/bench stays short.
BENCHMARK(BM_ResultsForMessages_MixedRules)
    ->ArgNames({"messages", "rules"})
    ->ArgsProduct({{1, 100}, {10, 50, 200}})
    ->Unit(benchmark::kMicrosecond);

// A list cell of the host: a view answering `message` and `imageView`, as the application's.
class BenchCell final : public platform::HostObject, public platform::View {
 public:
  static std::shared_ptr<BenchCell> create() {
    auto& cls = platform::runtime::registerClass("BenchMailboxCell");
    cls.addInstanceOperation<hp::ImageViewGetter>(hp::kImageView, [](HostObject& self) {
      return static_cast<BenchCell&>(self).m_imageView.get();
    });
    return std::shared_ptr<BenchCell>(new BenchCell(cls));
  }

 private:
  explicit BenchCell(const platform::HostClass& cls)
      : HostObject(cls), View({0, 0, 320, 44}), m_imageView(platform::ImageView::create()) {}
  std::shared_ptr<platform::ImageView> m_imageView;
};

// One row shown and its cell then prepared for reuse: 50 rules of the mixed family over a
// conversation of 3 messages that the list controller answers for the row.
void BM_HighlightRow(benchmark::State& state) {
  const auto& library = installedLibrary();
  const auto conversation = bench::makeMessages(library.account, 3, 11);
  auto& controllerClass = platform::runtime::registerClass("BenchMailboxController");
  controllerClass.addInstanceOperation<hp::MessagesForRow>(
      hp::kMessagesForRow, [conversation](platform::HostObject&, std::int64_t,
                                          platform::HostObject&) { return conversation; });
  platform::HostObject controller(controllerClass);
  platform::HostObject tableView(platform::runtime::registerClass("BenchTableView"));
  const auto cell = BenchCell::create();
  driverState().setCurrentRules(bench::makeRuleSet(50, bench::RuleFamily::Mixed));
  std::size_t highlighted = 0;
  for (auto _ : state) {
    highlighting::customiseCell(controller, tableView, *cell, {0, 3});
    highlighted += cell->subviews().size();
    highlighting::cleanUpCellForReuse(*cell);
  }
  driverState().setCurrentRules(nullptr);
  state.counters["highlighted_rows"] = static_cast<double>(highlighted);
}
BENCHMARK(BM_HighlightRow)->Unit(benchmark::kMicrosecond);

}  // namespace
