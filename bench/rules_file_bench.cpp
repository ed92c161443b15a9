// Loading and saving a rules file of 1,000 rules, and the property-list steps under them.
//
// The file lives in a fresh folder under QUILLSORT_BENCH_DIR, else the system's temporary folder;
// saving includes the flushes to disk of the atomic replacement, so the figure depends on that
// folder's file system (scripts/bench prints which one).

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "model/rule_set.h"
#include "model/rules_file.h"
#include "platform/property_list.h"

#include "bench/workload.h"

namespace {

constexpr std::size_t kRuleCount = 1000;

std::filesystem::path benchFolder() {
  static const std::filesystem::path folder = [] {
    const char* base = std::getenv("QUILLSORT_BENCH_DIR");
    auto path =
        (base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
        ("quillsort-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

// Two rule sets that differ in one rule's name, so each save finds a changed file and writes.
struct RuleSets {
  std::shared_ptr<Quillsort> first = bench::makeRuleSet(kRuleCount, bench::RuleFamily::Mixed);
  std::shared_ptr<Quillsort> second = [this] {
    const auto dictionary = first->dictionary();
    auto copy = Quillsort::withDictionary(&*dictionary);
    copy->rules()->back()->setName("Renamed");
    return copy;
  }();
};

const RuleSets& ruleSets() {
  static const RuleSets sets;
  return sets;
}

void BM_RulesFileLoad(benchmark::State& state) {
  const auto path = (benchFolder() / "load.plist").string();
  std::filesystem::remove(path);
  (void)writeRulesIfChanged(*ruleSets().first, path);
  for (auto _ : state) {
    auto rules = readRules(path);
    if (rules->rules()->size() != kRuleCount) state.SkipWithError("the file lost rules");
    benchmark::DoNotOptimize(rules);
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_RulesFileLoad)->Unit(benchmark::kMillisecond);

// Each save replaces the file written by the one before: read and compare, then write.
void BM_RulesFileSave(benchmark::State& state) {
  const auto path = (benchFolder() / "save.plist").string();
  std::filesystem::remove(path);
  const Quillsort* next = ruleSets().first.get();
  for (auto _ : state) {
    if (!writeRulesIfChanged(*next, path)) state.SkipWithError("nothing was written");
    next = next == ruleSets().first.get() ? ruleSets().second.get() : ruleSets().first.get();
  }
}
BENCHMARK(BM_RulesFileSave)->Unit(benchmark::kMillisecond);

// A save that finds the file already holding the rules: read and compare, no write.
void BM_RulesFileSaveUnchanged(benchmark::State& state) {
  const auto path = (benchFolder() / "unchanged.plist").string();
  std::filesystem::remove(path);
  (void)writeRulesIfChanged(*ruleSets().first, path);
  for (auto _ : state) {
    if (writeRulesIfChanged(*ruleSets().first, path))
      state.SkipWithError("an unchanged file was written");
  }
}
BENCHMARK(BM_RulesFileSaveUnchanged)->Unit(benchmark::kMillisecond);

// The steps, for finding where load and save spend their time.
void BM_RulesParseBinary(benchmark::State& state) {
  const auto bytes = platform::serializePlist(platform::PlistValue(*ruleSets().first->dictionary()),
                                              platform::PlistFormat::Binary);
  for (auto _ : state) benchmark::DoNotOptimize(platform::parsePlist(bytes));
}
BENCHMARK(BM_RulesParseBinary)->Unit(benchmark::kMillisecond);

void BM_RulesSerializeBinary(benchmark::State& state) {
  const platform::PlistValue value(*ruleSets().first->dictionary());
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::serializePlist(value, platform::PlistFormat::Binary));
  }
}
BENCHMARK(BM_RulesSerializeBinary)->Unit(benchmark::kMillisecond);

void BM_RulesFromDictionary(benchmark::State& state) {
  const auto dictionary = *ruleSets().first->dictionary();
  for (auto _ : state) benchmark::DoNotOptimize(Quillsort::withDictionary(&dictionary));
}
BENCHMARK(BM_RulesFromDictionary)->Unit(benchmark::kMillisecond);

void BM_RulesToDictionary(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ruleSets().first->dictionary());
}
BENCHMARK(BM_RulesToDictionary)->Unit(benchmark::kMillisecond);

}  // namespace
