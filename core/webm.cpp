/*
 * Turns arriving video frames and sound packets into one WebM file, written front to back and then
 * patched in place. The first key frame creates the file and its header. From then on frames
 * become blocks in an in-memory cluster, while sound waits in a short queue so that it can be
 * ordered against video. Both go through webm_add_block, which decides when the open cluster is
 * written out. Recorder holds the clocks that map arrival and media times to recording
 * milliseconds, and WebmWriter the file offsets. finish_recording must come last, as it drains
 * what is pending and fills in the fields left open by the header.
 */
#include "core/webm.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>

#include "os/clock.hpp"

namespace tarvix::core {

namespace {

using Bytes = std::vector<std::uint8_t>;

// EBML variable-length size in its shortest form; the all-ones value of a length is reserved.
void put_size(Bytes& out, std::uint64_t n) {
  // Each length byte leaves 7 bits for the value. 126 still fits in one byte (0xFE), but 127 would
  // be the reserved pattern and takes two (0x407F). A value too big for seven bytes keeps the
  // initial 8.
  int len = 8;
  for (int k = 1; k < 8; ++k) {
    if (n < (std::uint64_t{1} << (7 * k)) - 1) {
      len = k;
      break;
    }
  }
  std::uint64_t v = n | (std::uint64_t{1} << (7 * len));
  for (int i = len - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_be(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Zero still counts as one byte, so element_uint never writes an empty payload. 255 gives 1 and
// 256 gives 2.
int uint_len(std::uint64_t v) {
  int n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

// The ID constants already contain their EBML length marker, so they bypass put_size and only lose
// their leading zero bytes: 0x4286 is written as two bytes, 0xAE as one.
void put_id(Bytes& out, std::uint32_t id) {
  int n = 4;
  while (n > 1 && (id >> (8 * (n - 1))) == 0) --n;
  put_be(out, id, n);
}

void element(Bytes& out, std::uint32_t id, std::span<const std::uint8_t> payload) {
  put_id(out, id);
  put_size(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// The payload is as short as the value allows, so its width changes with the number. Fields that
// are overwritten later need a fixed width and must not be written with this.
void element_uint(Bytes& out, std::uint32_t id, std::uint64_t v) {
  Bytes b;
  put_be(b, v, uint_len(v));
  element(out, id, b);
}

// One-byte integers of the header tables, written as exactly one byte.
void element_u8(Bytes& out, std::uint32_t id, std::uint8_t v) {
  std::uint8_t b[1] = {v};
  element(out, id, b);
}

void element_text(Bytes& out, std::uint32_t id, std::string_view text) {
  element(out, id, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Stored as the eight bytes of the double, most significant first. The constant width lets
// finish_recording overwrite the duration without moving the bytes after it.
void element_float(Bytes& out, std::uint32_t id, double v) {
  Bytes b;
  put_be(b, std::bit_cast<std::uint64_t>(v), 8);
  element(out, id, b);
}

constexpr std::uint32_t kEbml = 0x1A45DFA3, kSegment = 0x18538067, kInfo = 0x1549A966,
                        kTracks = 0x1654AE6B, kCluster = 0x1F43B675, kCues = 0x1C53BB6B,
                        kSeekHead = 0x114D9B74;

// The total includes the ID and size bytes, so it must be at least 2. For 96 the size byte is 94 |
// 0x80 = 0xDE, followed by 94 zeros. Above 128 the size takes eight bytes, which makes nine with
// the ID, hence total - 9.
Bytes void_element(std::size_t total) {
  Bytes v;
  v.push_back(0xEC);
  if (total - 2 <= 126) {
    v.push_back(static_cast<std::uint8_t>((total - 2) | 0x80));
  } else {
    v.push_back(0x01);
    put_be(v, total - 9, 7);
  }
  v.resize(total, 0);
  return v;
}

// Opus identification header; unlike the EBML numbers around it, its integers are little-endian.
// The 312 samples of pre-skip at 48000 Hz are 6.5 ms and must agree with the 6500000 ns codec
// delay written in the sound track.
Bytes opus_head() {
  Bytes h = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2};
  auto le = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) h.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(312, 2);
  le(48000, 4);
  le(0, 2);
  h.push_back(0);
  return h;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Negative durations become 0, so the cast to unsigned cannot wrap to a huge time.
std::uint64_t whole_ms(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<void, std::string> write_at(BufferedFile& f, std::uint64_t at,
                                          std::span<const std::uint8_t> b) {
  if (auto r = f.seek(at); !r) return r;
  return f.write(b);
}

}  // namespace

bool vp9_is_key_frame(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return false;
  unsigned b = frame[0];
  if ((b >> 6) != 0b10) return false;
  // The bits after the frame marker are two profile bits, and profile 3 adds a reserved bit, so
  // the shift is 5 instead of 4. That puts the show-existing flag at 0x80 and the frame type at
  // 0x40, and both must be 0 for a key frame. 0x82 shifts to 0x20 and is a key frame; 0x86 shifts
  // to 0x60 and is not.
  unsigned shifted = ((b & 0x30) == 0x30 ? b << 5 : b << 4) & 0xFF;
  return (shifted & 0x80) == 0 && (shifted & 0x40) == 0;
}

WebmHeader webm_header_bytes(std::uint32_t width, std::uint32_t height, std::string_view app,
                             std::int64_t unix_seconds, bool has_sound) {
  WebmHeader h{};
  Bytes& out = h.bytes;
  Bytes ebml;
  element_u8(ebml, 0x4286, 1);
  element_u8(ebml, 0x42F7, 1);
  element_u8(ebml, 0x42F2, 4);
  element_u8(ebml, 0x42F3, 8);
  element_text(ebml, 0x4282, "webm");
  element_u8(ebml, 0x4287, 4);
  element_u8(ebml, 0x4285, 2);
  element(out, kEbml, ebml);

  put_id(out, kSegment);
  // Offsets in WebmHeader count from the start of these bytes. The EBML header takes 36 and the
  // Segment ID 4, so the size field is at 40, the Segment data at 48 and Info, after the reserved
  // 96, at 144.
  h.segment_size_at = out.size();
  // The unknown size is spelled out in eight bytes because finish_recording writes the real size
  // over it in the same width.
  out.push_back(0x01);
  for (int i = 0; i < 7; ++i) out.push_back(0xFF);
  h.segment_data_start = out.size();
  Bytes reserved = void_element(kWebmReserved);
  out.insert(out.end(), reserved.begin(), reserved.end());

  h.info_at = out.size();
  Bytes info;
  // Sets one tick to 1000000 ns, so cluster times, cue times and the duration are all in
  // milliseconds.
  element_uint(info, 0x2AD7B1, 1000000);
  std::size_t duration_in_info = info.size() + 3;  // after the Duration's ID and size bytes
  element_float(info, 0x4489, 0.0);
  element_text(info, 0x4D80, app);
  element_text(info, 0x5741, app);
  // DateUTC counts nanoseconds from the start of 2001, which is 978307200 in Unix time. Earlier
  // clocks are clamped to 0. A time of 978307201 is stored as 1000000000.
  std::int64_t since_2001 = unix_seconds < 978307200 ? 0 : unix_seconds - 978307200;
  Bytes date;
  put_be(date, static_cast<std::uint64_t>(since_2001) * 1000000000u, 8);
  element(info, 0x4461, date);
  put_id(out, kInfo);
  put_size(out, info.size());
  // Has to be computed before the Info payload is appended, while out.size() is still the offset
  // where that payload begins.
  h.duration_at = out.size() + duration_in_info;
  out.insert(out.end(), info.begin(), info.end());

  h.tracks_at = out.size();
  Bytes tracks;
  {
    Bytes v;
    // Track numbers are fixed: video is 1 and sound is 2. The calls to webm_add_block and the cue
    // entries rely on the same numbers.
    element_u8(v, 0xD7, 1);
    element_u8(v, 0x73C5, 1);
    element_u8(v, 0x83, 1);
    element_u8(v, 0x9C, 0);
    element_text(v, 0x86, "V_VP9");
    Bytes video;
    element_uint(video, 0xB0, width);
    element_uint(video, 0xBA, height);
    element(v, 0xE0, video);
    element(tracks, 0xAE, v);
  }
  if (has_sound) {
    Bytes a;
    element_u8(a, 0xD7, 2);
    element_u8(a, 0x73C5, 2);
    element_u8(a, 0x83, 2);
    element_u8(a, 0x9C, 0);
    element_text(a, 0x86, "A_OPUS");
    element(a, 0x63A2, opus_head());
    element_uint(a, 0x56AA, 6500000);
    element_uint(a, 0x56BB, 80000000);
    Bytes audio;
    element_float(audio, 0xB5, 48000.0);
    element_u8(audio, 0x9F, 2);
    element(a, 0xE1, audio);
    element(tracks, 0xAE, a);
  }
  element(out, kTracks, tracks);
  return h;
}

std::expected<WebmWriter, std::string> webm_start(BufferedFile file, std::uint32_t width,
                                                  std::uint32_t height, std::string_view app,
                                                  std::int64_t unix_seconds, bool has_sound) {
  WebmHeader h = webm_header_bytes(width, height, app, unix_seconds, has_sound);
  // Taken before the header is written, so that the stored offsets are absolute in the file even
  // if it does not start at position 0.
  std::uint64_t base = file.position();
  if (auto r = file.write(h.bytes); !r) return std::unexpected(r.error());
  WebmWriter w{.last_sound_block_ms = {},
               .file = std::move(file),
               .cues = {},
               .cluster = {},
               .cluster_start_ms = 0,
               .cluster_cued = false,
               .segment_data_start = base + h.segment_data_start,
               .segment_size_at = base + h.segment_size_at,
               .seek_head_at = base + h.segment_data_start,
               .info_at = base + h.info_at,
               .tracks_at = base + h.tracks_at,
               .duration_at = base + h.duration_at,
               .last_video_block_ms = {},
               .has_sound = has_sound};
  return w;
}

std::expected<void, std::string> webm_flush_cluster(WebmWriter& w) {
  if (!w.cluster) return {};
  // The cluster is taken out of the writer before any write, so after a failure its blocks are
  // gone and a second call does not write them again.
  Bytes blocks = std::move(*w.cluster);
  w.cluster.reset();
  if (auto r = w.file.flush(); !r) return r;
  std::uint64_t p = w.file.position();
  // The position taken here is where the cluster's ID will start. Cue positions count from the
  // Segment's data: a cluster at file offset 1048 with data starting at 48 is recorded as 1000.
  if (w.cluster_cued) w.cues.push_back({w.cluster_start_ms, p - w.segment_data_start});
  Bytes head;
  Bytes timecode;
  element_uint(timecode, 0xE7, w.cluster_start_ms);
  put_id(head, kCluster);
  put_size(head, timecode.size() + blocks.size());
  head.insert(head.end(), timecode.begin(), timecode.end());
  if (auto r = w.file.write(head); !r) return r;
  if (auto r = w.file.write(blocks); !r) return r;
  return w.file.flush();
}

// Block times are stored relative to their cluster, so a time before the open cluster's start is
// raised to that start. Callers must keep the returned time, not the one they passed, as the last
// used.
std::expected<std::uint64_t, std::string> webm_add_block(WebmWriter& w, std::uint8_t track,
                                                         std::span<const std::uint8_t> data,
                                                         std::uint64_t time_ms, bool key,
                                                         bool cue) {
  std::uint64_t used = time_ms;
  bool open_new = true;
  if (w.cluster) {
    std::uint64_t r = std::max(time_ms, w.cluster_start_ms);
    bool cue_key_later = cue && key && r > w.cluster_start_ms;
    // A cluster starting at 10000 accepts blocks up to 14999, which keeps the offset well inside
    // the signed 16-bit field. The size is tested before adding, so the last block may take a
    // cluster past 4 MiB. A cued key frame later than the start forces a new cluster, so that
    // seeking lands on it; one at exactly the start time joins the open cluster.
    if (r - w.cluster_start_ms <= 4999 && w.cluster->size() <= 0x3FFFFF && !cue_key_later) {
      open_new = false;
    } else if (auto f = webm_flush_cluster(w); !f) {
      return std::unexpected(f.error());
    }
    used = r;
  }
  if (open_new) {
    w.cluster.emplace();
    w.cluster_start_ms = used;
    w.cluster_cued = cue && key;
  }
  Bytes& c = *w.cluster;
  c.push_back(0xA3);
  // The 4 extra bytes are the track number, the two-byte relative time and the flags.
  put_size(c, data.size() + 4);
  c.push_back(static_cast<std::uint8_t>(track | 0x80));
  auto rel = static_cast<std::uint16_t>(used - w.cluster_start_ms);
  c.push_back(static_cast<std::uint8_t>(rel >> 8));
  c.push_back(static_cast<std::uint8_t>(rel));
  c.push_back(key ? 0x80 : 0x00);
  c.insert(c.end(), data.begin(), data.end());
  return used;
}

// No file is touched here; it is created when the first key frame arrives, because the header
// needs the picture size.
Recorder new_recorder(std::filesystem::path path, bool record_sound) {
  Recorder r;
  r.path = std::move(path);
  r.record_sound = record_sound;
  r.waiting_for_key = true;
  r.started = Clock::now();
  return r;
}

namespace {

// Moves queued sound up to and including the limit into the file, stopping at the first later
// packet. Without a writer the queue is left as it is.
std::expected<void, std::string> recording_flush_sound(Recorder& r, std::uint64_t limit) {
  if (!r.writer) return {};
  WebmWriter& w = *r.writer;
  while (!r.sound_queue.empty() && r.sound_queue.front().time_ms <= limit) {
    Recorder::QueuedSound s = std::move(r.sound_queue.front());
    r.sound_queue.pop_front();
    // Sound before the first video block has nothing to sit beside and is dropped.
    if (!w.has_sound || !w.last_video_block_ms) continue;
    std::uint64_t t = s.time_ms;
    // Keeps sound times strictly increasing: after a block at 500, a packet queued for 498 is
    // written at 501.
    if (w.last_sound_block_ms && t <= *w.last_sound_block_ms) t = *w.last_sound_block_ms + 1;
    auto used = webm_add_block(w, 2, s.data, t, true, false);
    if (!used) return std::unexpected(used.error());
    w.last_sound_block_ms = *used;
  }
  return {};
}

// The picture size and the presence of a sound track are fixed in the header here, for the whole
// recording.
std::expected<void, std::string> create_writer(Recorder& r, std::uint32_t width,
                                               std::uint32_t height) {
  if (r.path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(r.path.parent_path(), ec);
    if (ec)
      return std::unexpected("no se puede crear la carpeta " + r.path.parent_path().string() +
                             ": " + ec.message());
  }
  auto file = BufferedFile::create(r.path, kWebmWriteBuffer);
  if (!file) return std::unexpected(file.error());
  auto w = webm_start(std::move(*file), width, height, kWebmApp, unix_now(), r.record_sound);
  if (!w) return std::unexpected(w.error());
  r.writer = std::move(*w);
  return {};
}

}  // namespace

std::expected<void, std::string> recording_add_video(Recorder& r,
                                                     std::span<const std::uint8_t> frame,
                                                     std::uint64_t media_us, Instant arrival,
                                                     std::uint32_t width, std::uint32_t height) {
  bool key = vp9_is_key_frame(frame);
  // Frames before the first key frame cannot be decoded on their own, so they are skipped without
  // error and without creating a file.
  if (!key && r.waiting_for_key) return {};
  r.waiting_for_key = false;
  std::uint64_t media_ms = media_us / 1000;
  // The first recorded frame defines time 0, and later times are built by adding differences to
  // last_video_ms.
  std::uint64_t t = 0;
  if (r.last_video_at) {
    auto elapsed = arrival > *r.last_video_at ? arrival - *r.last_video_at : Clock::duration{};
    // The media clock is trusted unless it goes back or runs more than a second ahead.
    auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // With 40 ms between arrivals, a media step of 33 ms is used as it is, while a step of 2000 ms
    // exceeds 40 + 1000 and is replaced by the 40 ms. The 128-bit product keeps a wild media jump
    // from overflowing when converted to nanoseconds.
    bool trusted = media_ms >= r.last_video_media_ms &&
                   static_cast<__int128>(media_ms - r.last_video_media_ms) * 1000000 <=
                       static_cast<__int128>(elapsed_ns) + 1000000000;
    t = r.last_video_ms + (trusted ? media_ms - r.last_video_media_ms : whole_ms(elapsed));
  }
  if (!r.writer) {
    if (auto c = create_writer(r, width, height); !c) return c;
  }
  // Sound due up to this frame's time goes in first, so blocks enter the file roughly in time
  // order.
  if (auto f = recording_flush_sound(r, t); !f) return f;
  WebmWriter& w = *r.writer;
  std::uint64_t b = t;
  if (w.last_video_block_ms && b <= *w.last_video_block_ms) b = *w.last_video_block_ms + 1;
  auto used = webm_add_block(w, 1, frame, b, key, true);
  if (!used) return std::unexpected(used.error());
  w.last_video_block_ms = *used;
  r.last_video_at = arrival;
  // Updated even when the media clock was not trusted, so the next frame is measured against the
  // clock's new value.
  r.last_video_media_ms = media_ms;
  // Stores t, not the adjusted block time, so one-millisecond bumps do not add up. Two frames at
  // 100 are written at 100 and 101, and a frame 33 ms later still lands on 133.
  r.last_video_ms = t;
  return {};
}

// Computes two times for a packet: e from its arrival relative to the last video frame, and g from
// the media clock relative to the last sync point. g gives even spacing despite arrival jitter,
// and e keeps it tied to the video. Packets that come before the first recorded frame are ignored.
std::expected<void, std::string> recording_add_sound(Recorder& r,
                                                     std::span<const std::uint8_t> packet,
                                                     std::uint64_t media_us, Instant arrival) {
  if (!r.record_sound || !r.writer || !r.last_video_at) return {};
  std::uint64_t e;
  if (arrival > *r.last_video_at) {
    e = r.last_video_ms + whole_ms(arrival - *r.last_video_at);
  } else {
    std::uint64_t back = whole_ms(*r.last_video_at - arrival);
    e = r.last_video_ms > back ? r.last_video_ms - back : 0;
  }
  std::uint64_t g = 0;
  bool resync = true;
  if (r.sound_synced && media_us >= r.sound_base_us) {
    std::uint64_t since = (media_us - r.sound_base_us) / 1000;
    g = since > std::numeric_limits<std::uint64_t>::max() - r.sound_base_ms
            ? std::numeric_limits<std::uint64_t>::max()
            : since + r.sound_base_ms;
    // With a base of 2000000 us at 1500 ms, a packet at 2020000 us gives g = 1520. If e is 1560
    // the packet keeps 1520; if e is 1950 the gap of 430 exceeds 400 and the base moves to this
    // packet at 1950.
    resync = (g > e ? g - e : e - g) > 400;
  }
  if (resync) {
    r.sound_synced = true;
    r.sound_base_us = media_us;
    r.sound_base_ms = e;
    g = e;
  }
  r.sound_queue.push_back({g, std::vector<std::uint8_t>(packet.begin(), packet.end())});
  // Sound from the last 300 ms stays queued, giving video frames with earlier times a chance to be
  // written first. At e = 1000 packets up to 700 are released.
  return recording_flush_sound(r, e < 300 ? 0 : e - 300);
}

std::expected<std::optional<std::filesystem::path>, std::string> finish_recording(Recorder&& r) {
  // The maximum limit empties the whole queue, including the packets still held back for video.
  // This must precede the last cluster flush, since it may add blocks or open a cluster.
  if (auto f = recording_flush_sound(r, std::numeric_limits<std::uint64_t>::max()); !f)
    return std::unexpected(f.error());
  if (!r.writer) return std::optional<std::filesystem::path>{};
  WebmWriter& w = *r.writer;
  auto fail = [](const std::string& e) { return std::unexpected(e); };
  if (auto x = webm_flush_cluster(w); !x) return fail(x.error());
  if (auto x = w.file.flush(); !x) return fail(x.error());
  // Start of the Cues element, needed later for its seek entry.
  std::uint64_t c = w.file.position();
  bool have_cues = !w.cues.empty();
  if (have_cues) {
    Bytes points;
    for (const WebmCue& cue : w.cues) {
      Bytes pos;
      element_u8(pos, 0xF7, 1);
      element_uint(pos, 0xF1, cue.position);
      Bytes point;
      element_uint(point, 0xB3, cue.time_ms);
      element(point, 0xB7, pos);
      element(points, 0xBB, point);
    }
    Bytes cues;
    element(cues, kCues, points);
    if (auto x = w.file.write(cues); !x) return fail(x.error());
    if (auto x = w.file.flush(); !x) return fail(x.error());
  }
  std::uint64_t end = w.file.position();

  Bytes size;
  size.push_back(0x01);
  // Seven value bytes after the 0x01 marker match the eight-byte field reserved in the header.
  put_be(size, end - w.segment_data_start, 7);
  if (auto x = write_at(w.file, w.segment_size_at, size); !x) return fail(x.error());

  double duration = 0.0;
  if (w.last_video_block_ms) {
    // Block times mark starts, so the last frame is given 33 ms and the last sound packet 20 ms.
    // Video ending at 10000 and sound at 10020 give max(10033, 10040) = 10040.
    std::uint64_t d = *w.last_video_block_ms + 33;
    if (w.last_sound_block_ms) d = std::max(d, *w.last_sound_block_ms + 20);
    duration = static_cast<double>(d);
  }
  Bytes dur;
  put_be(dur, std::bit_cast<std::uint64_t>(duration), 8);
  if (auto x = write_at(w.file, w.duration_at, dur); !x) return fail(x.error());

  Bytes seeks;
  auto seek = [&](std::uint32_t id, std::uint64_t at) {
    Bytes s;
    Bytes idb;
    put_be(idb, id, 4);
    element(s, 0x53AB, idb);
    element_uint(s, 0x53AC, at - w.segment_data_start);
    element(seeks, 0x4DBB, s);
  };
  seek(kInfo, w.info_at);
  seek(kTracks, w.tracks_at);
  if (have_cues) seek(kCues, c);
  Bytes head;
  element(head, kSeekHead, seeks);
  // The SeekHead and a filler Void together must cover exactly the reserved bytes, and a Void
  // needs at least 2. Without cues the two entries take 33 bytes and the Void the other 63. If the
  // table did not fit, the original Void would stay and the file would have no SeekHead.
  if (head.size() <= kWebmReserved - 2) {
    Bytes fill = void_element(kWebmReserved - head.size());
    head.insert(head.end(), fill.begin(), fill.end());
    if (auto x = write_at(w.file, w.seek_head_at, head); !x) return fail(x.error());
  }
  // The patches left the position inside the header, so it returns to the end of the data before
  // the file is synced and closed.
  if (auto x = w.file.seek(end); !x) return fail(x.error());
  if (auto x = w.file.sync(); !x) return fail(x.error());
  if (auto x = w.file.close(); !x) return fail(x.error());
  return std::optional<std::filesystem::path>{r.path};
}

}  // namespace tarvix::core
