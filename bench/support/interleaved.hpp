// A benchmark's main that interleaves its cases in a random order, several times each, so that
// a load that changes during the run weighs on ours and on the reference alike. Flags given on
// the command line come after the defaults and win.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace tarvix::bench {

inline int run_interleaved(int argc, char** argv, std::vector<std::string> defaults) {
  defaults.insert(defaults.begin(), "--benchmark_enable_random_interleaving=true");
  std::vector<char*> args = {argv[0]};
  for (std::string& d : defaults) args.push_back(d.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tarvix::bench
