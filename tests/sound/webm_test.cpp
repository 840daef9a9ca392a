/*
 * Checks the WebM writer and the recorder on top of it, from single header bytes up to whole
 * recordings. Files are written to a temporary folder, finished or cut off, read back, and taken
 * apart by a small EBML reader that shares no code with the writer, so an error in the writer
 * can't hide itself. Timeline feeds the recorder made-up frames with chosen media and arrival
 * times, which makes its time mapping visible in the block times. The last two tests use real
 * encoded data or a killed child process and let outside tools judge the file as well.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/opus.hpp"
#include "core/webm.hpp"
#include "os/clock.hpp"
#include "tests/support/child.hpp"
#include "tests/support/sound_vp9.hpp"

namespace tarvix::core {
namespace {

using namespace std::chrono_literals;
using tarvix::testing::read_file;
using tarvix::testing::run;
using tarvix::testing::TempDir;

// Joins hex digits into bytes and skips other characters, so spaces may stand anywhere. Lower-case
// digits are skipped too: write the text in capitals. An unpaired last digit is dropped.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // -1 means that no first half of a byte is waiting.
  int nibble = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

// ---- a small EBML reader, independent of the writer ----

struct Element {
  std::uint32_t id;
  std::size_t at;       // offset of the ID
  std::size_t data_at;  // offset of the data
  std::uint64_t size;   // data size (unknown: up to the end)
};

// Reads one ID and size, whose lengths are given by the leading zero bits of their first bytes.
// The ID keeps its length marker, the size loses it: 0x1A has three leading zeros, so four ID
// bytes; 0x9F is a one-byte size of 31. Returns nothing when the ID or size is malformed or cut
// off, but doesn't check that the data itself fits.
std::optional<Element> read_element(const std::string& b, std::size_t at) {
  if (at >= b.size()) return std::nullopt;
  auto first = static_cast<std::uint8_t>(b[at]);
  int id_len = std::countl_zero(first) + 1;
  // At least one size byte has to follow the ID, hence >= here and > for the size below.
  if (id_len > 4 || at + id_len >= b.size()) return std::nullopt;
  std::uint32_t id = 0;
  for (int i = 0; i < id_len; ++i) id = id << 8 | static_cast<std::uint8_t>(b[at + i]);
  std::size_t p = at + id_len;
  auto s0 = static_cast<std::uint8_t>(b[p]);
  int len = std::countl_zero(s0) + 1;
  if (len > 8 || p + len > b.size()) return std::nullopt;
  std::uint64_t size = s0 & (0xFF >> len);
  // A size with all its value bits set means unknown. With eight bytes the first holds only the
  // marker, so its value part is 0 and the mask is 0 as well, which still counts as all ones.
  bool all_ones = size == (0xFFu >> len);
  for (int i = 1; i < len; ++i) {
    auto c = static_cast<std::uint8_t>(b[p + i]);
    size = size << 8 | c;
    all_ones = all_ones && c == 0xFF;
  }
  Element e{id, at, p + len, size};
  // The element then reaches to the end of the file, which lets a recording that was never
  // finished be read.
  if (all_ones) e.size = b.size() - e.data_at;
  return e;
}

// Lists the elements lying side by side in a range. It stops quietly at the first one that can't
// be read or runs past the range, so a cluster cut off at the end of a file isn't listed.
std::vector<Element> children(const std::string& b, std::size_t from, std::size_t to) {
  std::vector<Element> out;
  while (from < to) {
    auto e = read_element(b, from);
    if (!e || e->data_at + e->size > to) break;
    out.push_back(*e);
    from = e->data_at + e->size;
  }
  return out;
}

std::vector<Element> children(const std::string& b, const Element& parent) {
  return children(b, parent.data_at, parent.data_at + parent.size);
}

// Big-endian, from one to eight bytes; an empty element gives 0.
std::uint64_t uint_of(const std::string& b, const Element& e) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < e.size; ++i) v = v << 8 | static_cast<std::uint8_t>(b[e.data_at + i]);
  return v;
}

// Returns the first match as a pointer into the list, so the list must outlive it.
const Element* find(const std::vector<Element>& list, std::uint32_t id) {
  for (auto& e : list)
    if (e.id == id) return &e;
  return nullptr;
}

struct Block {
  int track;
  std::uint64_t time;  // cluster time + relative time
  bool key;
};

// The parts of a file that the tests compare. Cue positions stay as stored, counted from the start
// of the Segment's data and not from the start of the file.
struct Parsed {
  std::size_t segment_data = 0;
  Element segment{};
  std::vector<Element> top;  // the Segment's children
  std::vector<std::pair<std::uint64_t, std::vector<Block>>> clusters;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cues;  // time, position
};

// Walks the file from the EBML header through the Segment into its clusters and cue points,
// checking the layout on the way. In a cluster the time must come first and only simple blocks may
// follow. A block's time is the cluster's plus its own relative time, and that must lie in
// 0..4999, the five-second rule seen from the reader's side.
Parsed parse(const std::string& b) {
  Parsed p;
  auto ebml = read_element(b, 0);
  EXPECT_TRUE(ebml && ebml->id == 0x1A45DFA3);
  auto seg = read_element(b, ebml->data_at + ebml->size);
  EXPECT_TRUE(seg && seg->id == 0x18538067);
  p.segment = *seg;
  p.segment_data = seg->data_at;
  p.top = children(b, *seg);
  for (auto& e : p.top) {
    if (e.id == 0x1F43B675) {
      auto inner = children(b, e);
      EXPECT_FALSE(inner.empty());
      EXPECT_EQ(inner[0].id, 0xE7u);
      std::uint64_t t = uint_of(b, inner[0]);
      std::vector<Block> blocks;
      for (std::size_t i = 1; i < inner.size(); ++i) {
        EXPECT_EQ(inner[i].id, 0xA3u);
        std::size_t d = inner[i].data_at;
        // The track number carries a length marker in its top bit: 0x81 is track 1.
        int track = static_cast<std::uint8_t>(b[d]) & 0x7F;
        // Two big-endian bytes taken as signed, so a block placed before its cluster shows up as
        // negative: 13 87 is 4999.
        auto rel = static_cast<std::int16_t>(static_cast<std::uint8_t>(b[d + 1]) << 8 |
                                             static_cast<std::uint8_t>(b[d + 2]));
        EXPECT_GE(rel, 0);
        EXPECT_LE(rel, 4999);
        blocks.push_back({track, t + static_cast<std::uint64_t>(rel),
                          (static_cast<std::uint8_t>(b[d + 3]) & 0x80) != 0});
      }
      p.clusters.push_back({t, blocks});
    } else if (e.id == 0x1C53BB6B) {
      for (auto& point : children(b, e)) {
        auto parts = children(b, point);
        auto pos = children(b, *find(parts, 0xB7));
        // Cue points refer to the video track, as seeking needs key frames.
        EXPECT_EQ(uint_of(b, *find(pos, 0xF7)), 1u);
        p.cues.push_back({uint_of(b, *find(parts, 0xB3)), uint_of(b, *find(pos, 0xF1))});
      }
    }
  }
  return p;
}

// The duration is stored as an eight-byte big-endian double, so the bytes are gathered into an
// integer and reinterpreted, not converted. A four-byte float would be misread here.
double duration_of(const std::string& b, const Parsed& p) {
  auto info = children(b, *find(p.top, 0x1549A966));
  const Element* d = find(info, 0x4489);
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | static_cast<std::uint8_t>(b[d->data_at + i]);
  return std::bit_cast<double>(bits);
}

// ---- the header, byte by byte ----

// 320 × 240 with sound, made at 2024-01-01 00:00:00 UTC.
constexpr std::string_view kHeader =
    "1A45DFA3 9F 4286 81 01 42F7 81 01 42F2 81 04 42F3 81 08 4282 84 7765626D 4287 81 04 4285 81 02"
    "18538067 01FFFFFFFFFFFFFF"
    "EC DE"  // 94 zero bytes follow
    "1549A966 BD 2AD7B1 83 0F4240 4489 88 0000000000000000"
    "4D80 8D 54617276697820302E312E3134 5741 8D 54617276697820302E312E3134"
    "4461 88 0A126ADFF0300000"
    "1654AE6B E8"
    "AE 9D D7 81 01 73C5 81 01 83 81 01 9C 81 00 86 85 565F565039 E0 87 B0 82 0140 BA 81 F0"
    "AE C7 D7 81 02 73C5 81 02 83 81 02 9C 81 00 86 86 415F4F505553"
    "63A2 93 4F707573486561640102 3801 80BB0000 0000 00"
    "56AA 83 632EA0 56BB 84 04C4B400 E1 8D B5 88 40E7700000000000 9F 81 02";

// Cuts the text right after the Void element's ID and size and puts its 94 zero bytes there. With
// those two bytes they make up the 96 bytes reserved at the start of the Segment.
std::vector<std::uint8_t> expected_header() {
  std::string_view text = kHeader;
  auto cut = text.find("EC DE") + 5;
  auto head = hex(text.substr(0, cut));
  head.insert(head.end(), 94, 0);
  auto tail = hex(text.substr(cut));
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(Webm, HeaderBytes) {
  constexpr std::int64_t k2024 = 1704067200;
  WebmHeader h = webm_header_bytes(320, 240, kWebmApp, k2024, true);
  EXPECT_EQ(h.bytes, expected_header());

  // These offsets are where finishing the file writes later. The EBML header takes 36 bytes and
  // the Segment ID 4, so its size is at 40 and its data at 48; 96 reserved bytes then put Info at
  // 144.
  EXPECT_EQ(h.segment_size_at, 40u);
  EXPECT_EQ(h.segment_data_start, 48u);
  EXPECT_EQ(h.info_at, 144u);
  // Info's ID and size take 5 bytes, the time scale element 7, and the duration's own ID and size
  // 3.
  EXPECT_EQ(h.duration_at, 144u + 5 + 7 + 3);
  EXPECT_EQ(h.tracks_at, 144u + 66);
  EXPECT_EQ(h.bytes.size(), 144u + 66 + 109);
  // Before 2001 the date is 0; without sound there is one track.
  WebmHeader old = webm_header_bytes(320, 240, kWebmApp, 12345, false);
  std::vector<std::uint8_t> zero_date = hex("4461 88 0000000000000000");
  EXPECT_NE(std::search(old.bytes.begin(), old.bytes.end(), zero_date.begin(), zero_date.end()),
            old.bytes.end());
  // 5 bytes of ID and size for Tracks plus 31 for the video track; the sound track would add 73.
  EXPECT_EQ(old.bytes.size(), 144u + 66 + 5 + 31);
}

// The first byte decides: its top two bits must be 10, and the bits for a repeated frame and an
// inter frame must be clear, which 0x8A and 0x86 break. When both profile bits are set, as in
// 0xB1, those two bits sit one place lower: 0xB2 is an inter frame although 0x82 is a key frame.
// An empty frame is no key frame.
TEST(Webm, KeyFrameTest) {
  struct Case {
    std::vector<std::uint8_t> frame;
    bool key;
  } cases[] = {{{}, false},     {{0x82}, true},  {{0x80}, true}, {{0x86}, false}, {{0x8A}, false},
               {{0x42}, false}, {{0xA2}, true},  {{0x92}, true}, {{0xB1}, true},  {{0xB9}, true},
               {{0xB2}, false}, {{0xB4}, false}, {{0xC2}, false}};
  for (auto& c : cases)
    EXPECT_EQ(vp9_is_key_frame(c.frame), c.key) << (c.frame.empty() ? -1 : c.frame[0]);
}

// ---- cluster rules on synthetic blocks ----

TEST(Webm, ClustersCloseAtFiveSecondsFourMegabytesAndCuedKeyFrames) {
  TempDir dir;
  auto file = BufferedFile::create(dir / "c.webm", kWebmWriteBuffer);
  ASSERT_TRUE(file.has_value());
  auto w = webm_start(std::move(*file), 64, 64, kWebmApp, 1704067200, true);
  ASSERT_TRUE(w.has_value());
  std::vector<std::uint8_t> small(100, 0x86), big(1 << 20, 0x86);
  // Returns the time the block was really given, which can be later than the one asked for.
  auto add = [&](int track, const std::vector<std::uint8_t>& d, std::uint64_t t, bool key,
                 bool cue) {
    auto used = webm_add_block(*w, static_cast<std::uint8_t>(track), d, t, key, cue);
    EXPECT_TRUE(used.has_value());
    return *used;
  };
  EXPECT_EQ(add(1, small, 0, true, true), 0u);  // cluster 0 at 0, cued
  EXPECT_EQ(add(1, small, 4999, false, true), 4999u);
  // Blocks may go back in time within a cluster, as long as they don't fall before its start.
  EXPECT_EQ(add(2, small, 3000, true, false), 3000u);
  EXPECT_EQ(add(1, small, 5000, false, true), 5000u);              // cluster 1 at 5000, not cued
  EXPECT_EQ(add(2, small, 4000, true, false), 5000u);              // raised to the cluster's start
  EXPECT_EQ(add(1, small, 5000, true, true), 5000u);               // a key frame on the start stays
  EXPECT_EQ(add(1, small, 5100, true, true), 5100u);               // cluster 2 at 5100, cued
  // The fourth big block still joins cluster 2 and takes it past 4 MiB; the fifth finds it full
  // and opens the next. The limit is thus tested against what the cluster already holds.
  for (int i = 0; i < 5; ++i) add(1, big, 5200 + i, false, true);  // 4 MiB: cluster 3 at 5204
  // The open cluster is held in memory, so without this flush the last one would be absent from
  // the file.
  ASSERT_TRUE(webm_flush_cluster(*w).has_value());
  ASSERT_TRUE(w->file.close().has_value());
  std::string b = read_file(dir / "c.webm");
  Parsed p = parse(b);
  std::vector<std::uint64_t> starts;
  std::vector<std::size_t> counts;
  for (auto& [t, blocks] : p.clusters) {
    starts.push_back(t);
    counts.push_back(blocks.size());
  }
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 5000, 5100, 5204}));
  EXPECT_EQ(counts, (std::vector<std::size_t>{3, 3, 5, 1}));
  // The key frame at 5000 asked for a cue but opened no cluster, so it has none.
  ASSERT_EQ(w->cues.size(), 2u);
  EXPECT_EQ(w->cues[0].time_ms, 0u);
  EXPECT_EQ(w->cues[0].position, 96u + 66 + 108);  // right after Tracks
  EXPECT_EQ(w->cues[1].time_ms, 5100u);
}

// ---- the recorder's time line ----

std::vector<std::uint8_t> fake_frame(bool key) {
  // The first byte is what the key-frame test reads; the rest is filler.
  return {static_cast<std::uint8_t>(key ? 0x82 : 0x86), 1, 2, 3};
}

// A recorder with a fixed time origin, so a test can state media time and arrival time in
// milliseconds. The folder is declared before the recorder because the recorder's path is built
// from it. finish() moves the recorder away and may be called once, as the last step.
struct Timeline {
  TempDir dir;
  // The folder "sub" doesn't exist yet, so the recorder has to create it along with the file.
  Recorder r = new_recorder(dir / "sub" / "t.webm", true);
  Clock::time_point base = Clock::now();
  void video(bool key, std::uint64_t media_ms, std::chrono::milliseconds arrival) {
    ASSERT_TRUE(recording_add_video(r, fake_frame(key), media_ms * 1000, base + arrival, 64, 48)
                    .has_value());
  }
  void sound(std::uint64_t media_ms, std::chrono::milliseconds arrival) {
    // The second byte only makes the packets differ; it wraps at 256.
    std::vector<std::uint8_t> pkt = {0xFC, static_cast<std::uint8_t>(media_ms)};
    ASSERT_TRUE(recording_add_sound(r, pkt, media_ms * 1000, base + arrival).has_value());
  }
  std::vector<Block> finish() {
    auto done = finish_recording(std::move(r));
    EXPECT_TRUE(done.has_value());
    std::vector<Block> all;
    Parsed p = parse(read_file(dir / "sub" / "t.webm"));
    for (auto& c : p.clusters) all.insert(all.end(), c.second.begin(), c.second.end());
    return all;
  }
};

// Picks one track's block times in file order, so a wrong order shows up in the comparison too.
std::vector<std::uint64_t> times_of(const std::vector<Block>& blocks, int track) {
  std::vector<std::uint64_t> v;
  for (auto& b : blocks)
    if (b.track == track) v.push_back(b.time);
  return v;
}

TEST(Recorder, NothingBeforeTheFirstKeyFrame) {
  TempDir dir;
  Recorder r = new_recorder(dir / "none.webm", true);
  ASSERT_TRUE(recording_add_video(r, fake_frame(false), 0, Clock::now(), 64, 48).has_value());
  ASSERT_TRUE(recording_add_sound(r, std::vector<std::uint8_t>{0xFC}, 0, Clock::now()).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "none.webm"));
  auto done = finish_recording(std::move(r));
  ASSERT_TRUE(done.has_value());
  // No recording is a success with an empty path, not an error.
  EXPECT_FALSE(done->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "none.webm"));
}

TEST(Recorder, FileThatCannotBeMadeIsAnErrorAndNoWriter) {
  TempDir dir;
  std::filesystem::create_directories(dir / "ro");
  std::ofstream(dir / "ro" / "file") << "x";
  // A parent that is a file: neither the folder nor the recording can be made.
  Recorder r = new_recorder(dir / "ro" / "file" / "x.webm", true);
  auto added = recording_add_video(r, fake_frame(true), 0, Clock::now(), 64, 48);
  ASSERT_FALSE(added.has_value());
  EXPECT_NE(added.error().find("file"), std::string::npos) << added.error();
  // With no writer left behind, finishing below has nothing to complete and reports no file.
  EXPECT_FALSE(r.writer.has_value());
  auto done = finish_recording(std::move(r));
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->has_value());
}

// Video time grows by the media gap while that is believable, otherwise by the arrival gap. The
// running time t is kept apart from the written time: the repeated frame is written at 34 to keep
// times rising, but t stays 33, so the next frame lands on 33 + 34 = 67 and not on 68.
TEST(Recorder, MediaClockIsTrustedUnlessItGoesBackOrRunsAhead) {
  Timeline tl;
  tl.video(false, 100, 0ms);      // dropped: no key frame yet
  tl.video(true, 1000, 0ms);      // t = 0, creates the file (and its folder)
  tl.video(false, 1033, 33ms);    // trusted: 33
  tl.video(false, 1033, 66ms);    // same media time: block 34, t stays 33
  tl.video(false, 900, 100ms);    // goes back: arrival gap 34 -> 67
  tl.video(false, 5000, 200ms);   // 4.1 s ahead of a 100 ms gap: arrival gap -> 167
  tl.video(false, 6000, 1300ms);  // 1000 ms in 1100 ms: trusted -> 1167
  tl.r.waiting_for_key = true;    // a loss: skip to the next key frame
  tl.video(false, 6033, 1333ms);
  tl.video(true, 6066, 1366ms);  // 1233
  EXPECT_EQ(times_of(tl.finish(), 1), (std::vector<std::uint64_t>{0, 33, 34, 67, 167, 1167, 1233}));
}

// Sound has a media clock of its own, tied to the video's time line by arrival: 50000 is set equal
// to 10, so 50020 becomes 30. Once the mapped time and the arrival are more than 400 ms apart, the
// tie is made anew, as at 600, where the mapping would give 90.
TEST(Recorder, SoundIsMappedHeldBackAndResynchronised) {
  Timeline tl;
  tl.sound(0, 0ms);  // before any video: never written
  tl.video(true, 0, 0ms);
  tl.sound(50000, 10ms);        // first packet: synced to arrival 10
  tl.sound(50020, 30ms);        // 30
  tl.sound(50040, 50ms);        // 50
  tl.sound(60000, 70ms);        // 9.96 s ahead of arrival: resync to 70
  tl.sound(60020, 600ms);       // media says 90, arrival 600: > 400 apart -> 600
  tl.sound(60040, 620ms);       // 620
  // Sound waits in the recorder until a video frame shows how far time has come; written at once,
  // it could land ahead of an earlier picture.
  tl.video(false, 700, 700ms);  // flushes the sound up to 700 first
  auto blocks = tl.finish();
  EXPECT_EQ(times_of(blocks, 2), (std::vector<std::uint64_t>{10, 30, 50, 70, 600, 620}));
  EXPECT_EQ(times_of(blocks, 1), (std::vector<std::uint64_t>{0, 700}));
  // Blocks are in time order within the file.
  for (std::size_t i = 1; i < blocks.size(); ++i) EXPECT_LE(blocks[i - 1].time, blocks[i].time);
}

TEST(Recorder, SoundOnTheSameMillisecondMovesOn) {
  Timeline tl;
  tl.video(true, 0, 0ms);
  tl.sound(0, 500ms);
  tl.sound(0, 500ms);  // media time went back to its base: resynchronised at 500 again
  tl.video(false, 1000, 1000ms);
  // Both packets map to 500; the second is moved to 501 so that times on the track keep rising.
  EXPECT_EQ(times_of(tl.finish(), 2), (std::vector<std::uint64_t>{500, 501}));
}

// ---- a real recording checked by independent tools ----

std::vector<std::vector<std::uint8_t>> opus_packets(int count) {
  auto enc = create_opus_encoder(64);
  EXPECT_TRUE(enc.has_value());
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<float> pcm(kOpusFrameFloats);
  for (int k = 0; k < count; ++k) {
    for (int i = 0; i < kOpusFrame; ++i)
      pcm[2 * i] = pcm[2 * i + 1] =
          0.2f * static_cast<float>(std::sin(2 * M_PI * 440 * (k * kOpusFrame + i) / 48000.0));
    auto p = enc->encode(std::span<const float, kOpusFrameFloats>(pcm.data(), kOpusFrameFloats));
    out.emplace_back(p->begin(), p->end());
  }
  return out;
}

// Runs a tool that is expected to succeed. A failure is recorded but doesn't stop the caller,
// which goes on with the output it got.
std::string tool_output(const std::vector<std::string>& argv) {
  auto r = run(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.out;
  return r.out;
}

TEST(Recorder, VideoAndSoundThatIndependentToolsReadToTheLastFrame) {
  for (const char* tool : {"mkvinfo", "ffprobe", "ffmpeg"})
    ASSERT_TRUE(tarvix::testing::have_program(tool)) << tool;
  constexpr int kFrames = 210;          // 7 s at 30 frames per second
  const std::set<int> keys = {3, 183};  // after three frames to drop; then at 6 s
  auto frames = tarvix::testing::make_vp9_frames(160, 120, kFrames + 3, keys);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames + 3));
  auto sound = opus_packets(360);  // 7.2 s
  TempDir dir;
  auto path = dir / "grabacion.webm";
  Recorder r = new_recorder(path, true);
  const auto base = Clock::now();
  const auto before = std::chrono::system_clock::now();
  // Three frames before the first key frame are dropped.
  std::size_t s = 0;
  for (int i = 0; i < kFrames + 3; ++i) {
    int index = i - 3;
    // Frames to be dropped get time 0, and the first key frame has it too. At 33333 µs a frame,
    // the key frame with index 180 falls on 5999940 µs, which is 5999 ms.
    std::uint64_t media_us = static_cast<std::uint64_t>(std::max(index, 0)) * 33333;
    if (index < 0) {
      frames[i] = tarvix::testing::Vp9Frame{frames[i].data, false};
      // The encoder's first frame may be a key frame; setting the inter bit turns 0x82 into 0x86,
      // so that the recorder skips it.
      frames[i].data[0] |= 0x04;  // marked as inter frames
    }
    auto arrival = base + std::chrono::microseconds(media_us);
    // Sound due by now goes in before the picture. Packet 0 therefore arrives ahead of the first
    // key frame and is lost, leaving 359 of 360.
    while (index >= 0 && s < sound.size() && s * 20000 <= media_us) {
      // The sound's media clock starts at 7 s on purpose, to show that only its distance from the
      // first packet kept matters.
      ASSERT_TRUE(recording_add_sound(r, sound[s], 7000000 + s * 20000,
                                      base + std::chrono::microseconds(s * 20000))
                      .has_value());
      ++s;
    }
    ASSERT_TRUE(recording_add_video(r, frames[i].data, media_us, arrival, 160, 120).has_value());
  }
  for (; s < sound.size(); ++s)  // the sound that outlasts the picture
    ASSERT_TRUE(recording_add_sound(r, sound[s], 7000000 + s * 20000,
                                    base + std::chrono::microseconds(s * 20000))
                    .has_value());
  auto done = finish_recording(std::move(r));
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ(**done, path);
  const auto after = std::chrono::system_clock::now();

  std::string b = read_file(path);
  Parsed p = parse(b);
  // Header as laid down, apart from the creation date.
  auto want = expected_header();
  std::vector<std::uint8_t> got(b.begin(), b.begin() + 40);
  EXPECT_EQ(got, std::vector<std::uint8_t>(want.begin(), want.begin() + 40));
  // Final Segment size: the file less the EBML header and the Segment's ID and size.
  EXPECT_EQ(p.segment.size, b.size() - 36 - 12);
  std::uint64_t seg_size = 0;
  // The first byte is the marker for an eight-byte size, so the value is in the other seven. The
  // same width as the unknown size lets it be written over in place.
  for (int i = 1; i < 8; ++i) seg_size = seg_size << 8 | static_cast<std::uint8_t>(b[40 + i]);
  EXPECT_EQ(static_cast<std::uint8_t>(b[40]), 0x01);
  EXPECT_EQ(seg_size, b.size() - 48);
  // SeekHead then a Void fill the 96 reserved bytes.
  ASSERT_GE(p.top.size(), 4u);
  EXPECT_EQ(p.top[0].id, 0x114D9B74u);
  EXPECT_EQ(p.top[1].id, 0xECu);
  // Info starts at 144 whatever the SeekHead's length, so the Void must end exactly there.
  EXPECT_EQ(p.top[1].data_at + p.top[1].size, 48u + 96);
  EXPECT_EQ(p.top[2].id, 0x1549A966u);
  EXPECT_EQ(p.top[3].id, 0x1654AE6Bu);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seeks;
  for (auto& seek : children(b, p.top[0])) {
    auto parts = children(b, seek);
    // Seek positions count from the Segment's data at 48, hence the subtraction in the expected
    // values.
    seeks.push_back({uint_of(b, *find(parts, 0x53AB)), uint_of(b, *find(parts, 0x53AC))});
  }
  const Element* cues = find(p.top, 0x1C53BB6B);
  ASSERT_NE(cues, nullptr);
  EXPECT_EQ(seeks,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                {0x1549A966, 96}, {0x1654AE6B, p.top[3].at - 48}, {0x1C53BB6B, cues->at - 48}}));
  // DateUTC is the time of creation.
  auto info = children(b, p.top[2]);
  // The stored date counts nanoseconds from 2001; 978307200 is the number of seconds from 1970 to
  // then.
  std::int64_t date =
      static_cast<std::int64_t>(uint_of(b, *find(info, 0x4461))) / 1000000000 + 978307200;
  EXPECT_GE(date,
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(date,
            std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());

  // Clusters: at the key frames and every 5 s at most; cue points at the key-frame clusters.
  std::vector<std::uint64_t> starts;
  std::size_t video_blocks = 0, sound_blocks = 0;
  for (auto& [t, blocks] : p.clusters) {
    starts.push_back(t);
    for (auto& blk : blocks) (blk.track == 1 ? video_blocks : sound_blocks)++;
  }
  // The sound packet at 5000 ms no longer fits the first cluster and opens one; the key frame
  // at 5999 ms opens the last.
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 5000, 5999}));
  EXPECT_EQ(video_blocks, static_cast<std::size_t>(kFrames));
  EXPECT_EQ(sound_blocks,
            359u);  // the packet that came with the first frame, before it, is not kept
  // The first cluster right after Tracks (160 × 120 takes one byte less than 320 × 240).
  ASSERT_EQ(p.cues.size(), 2u);
  EXPECT_EQ(p.cues[0], (std::pair<std::uint64_t, std::uint64_t>{0, 96 + 66 + 108}));
  EXPECT_EQ(p.cues[1].first, 5999u);
  for (auto& [t, pos] : p.cues) {
    // Follows the cue as a player would: the position has to hit a cluster's ID, and that cluster
    // must begin at the cue's time.
    auto c = read_element(b, 48 + pos);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->id, 0x1F43B675u);
    EXPECT_EQ(uint_of(b, children(b, *c)[0]), t);
  }
  // Duration: the last sound block (7180 ms) + 20 beats the last video block (6966) + 33.
  EXPECT_DOUBLE_EQ(duration_of(b, p), 7200.0);

  auto info_text = tool_output({"mkvinfo", "-v", path.string()});
  EXPECT_NE(info_text.find("VP9"), std::string::npos);
  EXPECT_NE(info_text.find("A_OPUS"), std::string::npos);
  EXPECT_NE(info_text.find("Cues"), std::string::npos);
  // Leaving out the first letter catches both "Error" and "error".
  EXPECT_EQ(info_text.find("rror"), std::string::npos) << info_text;
  EXPECT_EQ(info_text.find("arning"), std::string::npos) << info_text;
  auto streams =
      tool_output({"ffprobe", "-v", "error", "-show_entries",
                   "stream=codec_name,width,height,channels", "-of", "compact", path.string()});
  EXPECT_NE(streams.find("codec_name=vp9|width=160|height=120"), std::string::npos) << streams;
  EXPECT_NE(streams.find("codec_name=opus"), std::string::npos) << streams;
  auto counted =
      tool_output({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                   "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path.string()});
  EXPECT_EQ(counted, "210\n");
  auto decoded = run({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-f", "null", "-"});
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.out, "");
}

// A recorder killed mid-way leaves a file that plays up to its last complete cluster.
TEST(Recorder, CutOffRecordingPlaysUpToItsLastCluster) {
  std::filesystem::path tool = tarvix::testing::test_program("tarvix_webm_cut");
  TempDir dir;
  auto path = dir / "cortada.webm";
  auto out = dir / "out.txt";
  tarvix::testing::Child writer({tool.string(), path.string()},
                                {.env = {}, .stdout_file = out, .stderr_file = {}, .cwd = {}});
  // The child is killed only after it has reported that its blocks are handed over; killing it
  // earlier would make the cluster count depend on timing.
  ASSERT_TRUE(tarvix::testing::wait_until(
      [&] { return read_file(out).find("listo") != std::string::npos; }, 20s));
  // SIGKILL can't be caught, so the child gets no chance to finish the file.
  writer.signal(SIGKILL);
  writer.wait(5s);
  std::string b = read_file(path);
  // Makes sure that the header bytes read below exist.
  ASSERT_GT(b.size(), 48u);
  // Still the unknown size, the reserved Void and no duration: the finish never came.
  EXPECT_EQ(b.substr(40, 8), std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));
  // A finished file has its SeekHead here instead, as the test above shows.
  EXPECT_EQ(static_cast<std::uint8_t>(b[48]), 0xEC);
  Parsed p = parse(b);
  EXPECT_EQ(p.clusters.size(), 5u);
  auto counted =
      tool_output({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                   "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path.string()});
  EXPECT_EQ(counted, "75\n");  // five clusters of 15; the open sixth was only in memory
  auto decoded = run({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-f", "null", "-"});
  EXPECT_EQ(decoded.status, 0) << decoded.out;
}

}  // namespace
}  // namespace tarvix::core
