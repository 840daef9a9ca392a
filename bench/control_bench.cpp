// Reading and writing typical control messages: the pointer move that flows with every
// mouse motion and the status report sent once a second to each technician.
#include <benchmark/benchmark.h>

#include <string>

#include "proto/control.hpp"

namespace {

using namespace tarvix::proto;

const ToHost pointer_move = to_host::MouseMove{0.4321f, 0.8765f};

ToViewer status_report() {
  HostStatus s;
  s.width = 2560;
  s.height = 1440;
  s.sent_width = 1920;
  s.sent_height = 1080;
  s.target_kbps = 4500;
  s.held_back = true;
  s.target_fps = 30;
  s.fps = 29.87f;
  s.kbps = 4412.6f;
  s.cpu_percent = 37.25f;
  s.capture_ms = 4.125f;
  s.convert_ms = 1.75f;
  s.encode_ms = 9.5f;
  s.key_frames = 1;
  s.quantizer = 34;
  s.desktop = "Default";
  s.source = "dxgi";
  s.viewers = 2;
  return s;
}

void BM_WriteMouseMove(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    write_message(out, pointer_move);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteMouseMove);

void BM_ReadMouseMove(benchmark::State& state) {
  const std::string json = to_json(pointer_move);
  for (auto _ : state) {
    auto msg = read_to_host(json);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_ReadMouseMove);

void BM_WriteStatus(benchmark::State& state) {
  const ToViewer msg = status_report();
  std::string out;
  for (auto _ : state) {
    out.clear();
    write_message(out, msg);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteStatus);

void BM_ReadStatus(benchmark::State& state) {
  const std::string json = to_json(status_report());
  for (auto _ : state) {
    auto msg = read_to_viewer(json);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_ReadStatus);

// Framing and reordering of a pointer move that arrives in order.
void BM_ReorderInOrder(benchmark::State& state) {
  const std::string json = to_json(pointer_move);
  ReorderBuffer buffer;
  for (auto _ : state) {
    auto due = reorder_push(buffer, frame_message(buffer.next, json));
    benchmark::DoNotOptimize(due);
  }
}
BENCHMARK(BM_ReorderInOrder);

}  // namespace
