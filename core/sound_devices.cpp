/*
 * Moves sound between device threads and the objects callers hold. For capture, a thread polls the
 * device and sends blocks through a channel that LoopbackCapture drains; for playback, RingOutput
 * pushes into a ring from which another thread fills the device buffer. Each thread opens its own
 * device and tells the waiting starter through StartReport how that went. The threads are detached
 * and never joined, so ring, channel and stop flag have shared ownership, and destroying the
 * caller's object only asks the thread to end.
 */
#include "core/sound_devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "os/thread_priority.hpp"

namespace tarvix::core {

// ---- ring ----

SoundRing::SoundRing() : ring_(kRingCapacity) {}

// Doubles the capacity until it fits: 8 with a need of 20 becomes 32. The capacity must start
// above zero, or the doubling would not end. The caller holds the mutex.
void SoundRing::grow(std::size_t need) {
  std::size_t cap = ring_.size();
  while (cap < need) cap *= 2;
  std::vector<float> bigger(cap);
  // Copies in playing order, which straightens out content that wrapped round the end, so the head
  // can restart at 0.
  for (std::size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
  ring_ = std::move(bigger);
  head_ = 0;
}

// The caller holds the mutex and n must not exceed size_, which is unsigned and would wrap round.
void SoundRing::drop_front(std::size_t n) {
  head_ = (head_ + n) % ring_.size();
  size_ -= n;
}

void SoundRing::push(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  // Growing comes before the tail is worked out, because it moves the head.
  if (size_ + samples.size() > ring_.size()) grow(size_ + samples.size());
  std::size_t tail = (head_ + size_) % ring_.size();
  // The copy may wrap: with capacity 10, tail 8 and 5 samples, 2 go to the end and 3 to the start.
  std::size_t first = std::min(samples.size(), ring_.size() - tail);
  std::copy_n(samples.begin(), first, ring_.begin() + static_cast<std::ptrdiff_t>(tail));
  std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), ring_.begin());
  size_ += samples.size();
  // Too long a backlog is cut to about kRingStart, dropping the oldest sound to bound the delay.
  // Clearing the lowest bit keeps the drop even when kRingStart is even, so left and right do not
  // swap: 1001 queued with a start of 200 drops 800.
  if (size_ > kRingMost) drop_front((size_ & ~std::size_t{1}) - kRingStart);
}

// Always writes the whole of out, with zeros where there is no sound. Playing begins only once
// kRingStart samples are queued, which gives a reserve against uneven arrival.
void SoundRing::fill(std::span<float> out) {
  std::size_t moved = 0;
  {
    std::lock_guard lock(mutex_);
    if (!playing_ && size_ >= kRingStart) playing_ = true;
    if (playing_) {
      std::size_t had = size_;
      moved = std::min(out.size(), had);
      std::size_t first = std::min(moved, ring_.size() - head_);
      std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
      std::copy_n(ring_.begin(), moved - first, out.begin() + static_cast<std::ptrdiff_t>(first));
      drop_front(moved);
      // The ring has been emptied, so it must build up its reserve again before it plays. With 300
      // queued and 400 asked for, 300 are played, 100 zeros follow and playing ends.
      if (out.size() >= had) playing_ = false;
    }
  }
  // Done outside the lock, since out belongs to the caller and push() need not wait for it.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(moved), out.end(), 0.0f);
}

std::size_t SoundRing::queued() const {
  std::lock_guard lock(mutex_);
  return size_;
}

bool SoundRing::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

// ---- block channel ----

bool SoundBlockChannel::send(std::vector<float> block) {
  {
    std::lock_guard lock(mutex_);
    // False tells the capture thread that nobody will read any more, which ends its loop.
    if (receiver_closed_) return false;
    blocks_.push_back(std::move(block));
  }
  cv_.notify_one();
  return true;
}

// True with nothing appended means that the time ran out. False comes only when the sender has
// closed and the queue is empty, so blocks sent before the close are still delivered.
bool SoundBlockChannel::receive(std::vector<float>& out, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, limit, [&] { return !blocks_.empty() || sender_closed_; });
  if (blocks_.empty()) return !sender_closed_;
  for (auto& b : blocks_) out.insert(out.end(), b.begin(), b.end());
  blocks_.clear();
  return true;
}

void SoundBlockChannel::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
  }
  cv_.notify_all();
}

void SoundBlockChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  // Frees what nobody will read; send() refuses further blocks, so the queue stays empty.
  blocks_.clear();
}

LoopbackCapture::LoopbackCapture(std::shared_ptr<SoundBlockChannel> channel,
                                 std::shared_ptr<std::atomic<bool>> stop)
    : channel_(std::move(channel)), stop_(std::move(stop)) {}

// Does not wait for the thread, which notices the flag or the refused block on one of its next
// rounds and then stops the device.
LoopbackCapture::~LoopbackCapture() {
  stop_->store(true);
  channel_->close_receiver();
}

std::expected<void, std::string> LoopbackCapture::receive_sound_samples(std::vector<float>& out) {
  if (!channel_->receive(out, std::chrono::milliseconds(30)))
    return std::unexpected(std::string("la captura del sonido se ha parado"));
  return {};
}

RingOutput::RingOutput(std::shared_ptr<SoundRing> ring, std::shared_ptr<std::atomic<bool>> stop)
    : ring_(std::move(ring)), stop_(std::move(stop)) {}

RingOutput::~RingOutput() {
  stop_->store(true);
}

void RingOutput::play_sound(std::span<const float> samples) {
  ring_->push(samples);
}

// ---- start-up ----

namespace {

// The device thread's one report: success or an error text, or that it ended without one.
class StartReport {
 public:
  void report(std::expected<void, std::string> r) {
    {
      std::lock_guard lock(mutex_);
      // Only the first report counts; later ones are dropped.
      if (!result_) result_ = std::move(r);
    }
    cv_.notify_all();
  }
  void ended() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  // Nothing when the thread neither reported nor ended within the limit.
  std::optional<std::expected<void, std::string>> wait(std::chrono::milliseconds limit,
                                                       const char* no_report) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return result_.has_value() || ended_; });
    // A report wins over the end of the thread, so a thread that reports a failure and ends at
    // once still gets its own reason through.
    if (result_) return *result_;
    if (ended_) return std::expected<void, std::string>(std::unexpected(std::string(no_report)));
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::expected<void, std::string>> result_;
  bool ended_ = false;
};

std::shared_ptr<os::SoundBackend> backend_of(const SoundDeviceOptions& options) {
  return options.backend ? options.backend : os::system_sound_backend();
}

// The device may take part of the start limit; the caller waits a little longer than that,
// so a device that honours its limit reports its own reason first.
constexpr std::chrono::milliseconds kReportMargin{500};

void sound_capture_thread(std::shared_ptr<os::SoundBackend> backend,
                          std::chrono::milliseconds limit,
                          std::shared_ptr<SoundBlockChannel> channel,
                          std::shared_ptr<StartReport> startup,
                          std::shared_ptr<std::atomic<bool>> stop) {
  os::name_current_thread("captura-sonido");
  // Runs on every way out, so neither a reader nor the starter is left waiting. Being declared
  // before the device, it acts after the device has been destroyed.
  struct Ends {
    SoundBlockChannel& channel;
    StartReport& startup;
    ~Ends() {
      channel.close_sender();
      startup.ended();
    }
  } ends{*channel, *startup};

  auto device = backend->open_capture(limit);
  if (!device) {
    startup->report(std::unexpected(sound_open_error_text(device.error())));
    return;
  }
  os::SoundCaptureDevice& dev = **device;
  if (auto s = dev.start(); !s) {
    startup->report(std::unexpected(s.error()));
    return;
  }
  startup->report({});
  while (!stop->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<float> block;
    // Gathers all waiting packets into one block. A device error ends only this round, and the
    // next one asks again.
    for (;;) {
      auto size = dev.next_packet_size();
      if (!size || *size == 0) break;
      auto packet = dev.get_buffer();
      if (!packet) break;
      // Two floats per frame: 480 frames make 960 floats.
      std::size_t floats = static_cast<std::size_t>(packet->frames) * 2;
      // Silent packets become zeros, never gaps.
      if (!packet->data || packet->silent)
        block.insert(block.end(), floats, 0.0f);
      else
        block.insert(block.end(), packet->data, packet->data + floats);
      // Comes after the copy, because packet->data must not be read once the buffer has been given
      // back.
      dev.release_buffer(packet->frames);
    }
    if (!block.empty() && !channel->send(std::move(block))) break;
  }
  dev.stop();
}

void sound_output_thread(std::shared_ptr<os::SoundBackend> backend, std::chrono::milliseconds limit,
                         std::shared_ptr<SoundRing> ring, std::shared_ptr<StartReport> startup,
                         std::shared_ptr<std::atomic<bool>> stop) {
  os::name_current_thread("sonido");
  struct Ends {
    StartReport& startup;
    ~Ends() { startup.ended(); }
  } ends{*startup};

  auto device = backend->open_render(limit);
  if (!device) {
    startup->report(std::unexpected(sound_open_error_text(device.error())));
    return;
  }
  os::SoundRenderDevice& dev = **device;
  const std::uint32_t size = dev.buffer_size();
  if (auto s = dev.start(); !s) {
    startup->report(std::unexpected(s.error()));
    return;
  }
  startup->report({});
  while (!stop->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto padding = dev.current_padding();
    if (!padding || *padding >= size) continue;
    // The padding is what the device has still to play, so only the rest is free: size 960 and
    // padding 400 leave 560 frames, or 1120 floats.
    std::uint32_t n = size - *padding;
    auto buffer = dev.get_buffer(n);
    if (!buffer) continue;
    // An empty ring still fills the buffer with silence, so the device keeps running between
    // sounds.
    ring->fill(std::span<float>(*buffer, static_cast<std::size_t>(n) * 2));
    dev.release_buffer(n);
  }
  dev.stop();
}

// Starts a detached device thread and waits for its report within the limit.
template <typename Body>
std::expected<void, std::string> start_device_thread(Body body,
                                                     const std::shared_ptr<StartReport>& startup,
                                                     const std::shared_ptr<std::atomic<bool>>& stop,
                                                     std::chrono::milliseconds limit,
                                                     const char* no_report) {
  // std::thread throws when the system cannot start another thread; that becomes an ordinary start
  // error.
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  // With a limit of 3000 ms the caller waits at most 3500 ms.
  auto report = startup->wait(limit + kReportMargin, no_report);
  if (!report) {
    // A sound system that does not answer must not hold the caller: the thread is told to
    // stop and ends by itself whenever the system lets it go.
    stop->store(true);
    return std::unexpected(std::string(no_report));
  }
  if (!*report) stop->store(true);
  return *report;
}

}  // namespace

std::string sound_open_error_text(const os::SoundOpenError& error) {
  switch (error.step) {
    case os::SoundOpenStep::Devices:
      return fmt::format("Windows no da sus dispositivos de sonido: {}", error.text);
    case os::SoundOpenStep::NoOutput:
      return "no_output";
    case os::SoundOpenStep::Activate:
      return fmt::format("Windows no abre la salida de sonido: {}", error.text);
    case os::SoundOpenStep::Format:
      return fmt::format("Windows no acepta el formato del sonido: {}", error.text);
  }
  return "no_output";
}

std::expected<std::unique_ptr<SoundCapture>, std::string> start_sound_capture(
    const SoundDeviceOptions& options) {
  auto channel = std::make_shared<SoundBlockChannel>();
  auto startup = std::make_shared<StartReport>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto backend = backend_of(options);
  auto limit = options.start_limit;
  // The lambda copies the shared pointers, so the detached thread keeps its objects alive even
  // after this function has given up on it.
  auto started =
      start_device_thread([=] { sound_capture_thread(backend, limit, channel, startup, stop); },
                          startup, stop, limit, "la captura del sonido no arranca");
  if (!started) {
    // If the device opens late after all, the thread finds the channel closed and cannot pile up
    // blocks.
    channel->close_receiver();
    return std::unexpected(started.error());
  }
  return std::make_unique<LoopbackCapture>(channel, stop);
}

std::expected<std::unique_ptr<SoundOutput>, std::string> start_sound_output(
    const SoundDeviceOptions& options) {
  auto ring = std::make_shared<SoundRing>();
  auto startup = std::make_shared<StartReport>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto backend = backend_of(options);
  auto limit = options.start_limit;
  auto started =
      start_device_thread([=] { sound_output_thread(backend, limit, ring, startup, stop); },
                          startup, stop, limit, "la salida de sonido no arranca");
  if (!started) return std::unexpected(started.error());
  return std::make_unique<RingOutput>(ring, stop);
}

std::expected<std::unique_ptr<SoundCapture>, std::string> open_sound_source() {
  return start_sound_capture();
}

// Opens no device yet; the source holds the function that starts a capture.
std::shared_ptr<const SoundSource> system_sound_source() {
  return std::make_shared<const SoundSource>(&open_sound_source);
}

// Renames the calling thread and may block it for the start limit plus the margin, so it belongs
// on a thread of its own. If the receiver discards the result, destroying the output tells the
// device thread to stop.
void open_output_thread(std::function<bool(SoundOutputResult)> deliver,
                        const SoundDeviceOptions& options) {
  os::name_current_thread("altavoces");
  deliver(start_sound_output(options));
}

}  // namespace tarvix::core
