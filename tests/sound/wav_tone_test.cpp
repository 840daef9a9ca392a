/*
 * Checks the WAV writer and the tone source that can stand in for captured sound. The WAV tests
 * write through a small buffered file, finish it, close it and compare the bytes on disk with a
 * header built by hand; closing comes before reading because data may still be in the buffer. The
 * tone tests run against the real steady clock, so they bound the number of frames between two
 * clock readings instead of expecting an exact count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "core/media/tone.hpp"
#include "core/media/wav.hpp"
#include "tests/support/child.hpp"

namespace tarvix::core {
namespace {

using tarvix::testing::read_file;
using tarvix::testing::TempDir;

// Reads a little-endian number from its top byte down. The cast to an unsigned byte matters: a
// negative char would be sign-extended and spoil the upper bits.
std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

// Builds the expected 44-byte header. The length is passed explicitly because the literal contains
// zero bytes, at which a plain C string would end. The two sizes go in at offsets 4 and 40; the
// first is the data size plus 36, as the header has 36 bytes after its first 8 and before the
// data.
std::string header_with(std::uint32_t riff, std::uint32_t data) {
  std::string h(
      "RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x80\xBB\0\0\0\xEE\x02\0\x04\0\x10\0data\0\0\0\0",
      44);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = static_cast<char>(riff >> (8 * i));
    h[40 + i] = static_cast<char>(data >> (8 * i));
  }
  return h;
}

WavWriter open_wav(const std::filesystem::path& path) {
  auto file = BufferedFile::create(path, 8192);
  EXPECT_TRUE(file.has_value());
  auto w = wav_header(std::move(*file));
  EXPECT_TRUE(w.has_value());
  return std::move(*w);
}

TEST(Wav, EmptyFileIsTheHeaderAlone) {
  TempDir dir;
  auto finished = wav_finish(open_wav(dir / "a.wav"));
  ASSERT_TRUE(finished.has_value());
  ASSERT_TRUE(finished->close().has_value());
  EXPECT_EQ(read_file(dir / "a.wav"), header_with(36, 0));
}

TEST(Wav, OneSecondOfStereo) {
  TempDir dir;
  WavWriter w = open_wav(dir / "b.wav");
  // 48000 stereo frames, at two bytes a sample, give 192000 bytes. The length must stay a multiple
  // of the 24000-float piece, or the last subspan would run past the end.
  std::vector<float> second(96000);
  for (std::size_t i = 0; i < second.size(); ++i)
    second[i] = static_cast<float>(std::sin(i * 0.01)) * 0.5f;
  // In several pieces, past the write buffer's size.
  for (std::size_t at = 0; at < second.size(); at += 24000)
    ASSERT_TRUE(wav_append_samples(w, std::span(second).subspan(at, 24000)).has_value());
  EXPECT_EQ(w.data_bytes, 192000u);
  auto f = wav_finish(std::move(w));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->position(), 44u + 192000u);  // left at the end
  ASSERT_TRUE(f->close().has_value());
  std::string bytes = read_file(dir / "b.wav");
  ASSERT_EQ(bytes.size(), 192044u);
  EXPECT_EQ(bytes.substr(0, 44), header_with(192036, 192000));
  for (std::size_t i : {0u, 1u, 777u, 95999u}) {
    std::int16_t s;
    // memcpy avoids a misaligned read; the comparison expects the host to be little-endian like
    // the file.
    std::memcpy(&s, &bytes[44 + 2 * i], 2);
    EXPECT_EQ(s, static_cast<std::int16_t>(second[i] * 32767.0f)) << i;
  }
}

// Input is limited to -1..1, scaled by 32767 and cut towards zero: 0.5 gives 16383.5, stored as
// 16383. The lowest result is therefore -32767, not -32768, and NaN becomes silence.
TEST(Wav, SampleRule) {
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {{1.5f, 32767},
               {-1.5f, -32767},
               {0.5f, 16383},
               {-0.5f, -16383},
               {1.0f, 32767},
               {-1.0f, -32767},
               {0.0f, 0},
               {0.99999f, 32766},
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 32767}};
  TempDir dir;
  WavWriter w = open_wav(dir / "c.wav");
  std::vector<float> in;
  for (auto c : cases) {
    EXPECT_EQ(wav_sample(c.in), c.out) << c.in;
    in.push_back(c.in);
  }
  ASSERT_TRUE(wav_append_samples(w, in).has_value());
  ASSERT_TRUE(wav_finish(std::move(w)).has_value());
  std::string bytes = read_file(dir / "c.wav");
  ASSERT_EQ(bytes.size(), 44 + 2 * in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Low byte first: -16383 is 0xC001 as 16 bits, stored as 01 C0.
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[44 + 2 * i]),
              static_cast<std::uint16_t>(cases[i].out) & 0xFF);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[45 + 2 * i]),
              static_cast<std::uint16_t>(cases[i].out) >> 8);
  }
}

// A file near 4 GiB refuses samples that would make its sizes wrap, and its header stays true.
TEST(Wav, StopsBeforeItsSizesWrap) {
  TempDir dir;
  WavWriter w = open_wav(dir / "d.wav");
  w.data_bytes = kWavMaxDataBytes - 8;  // as if almost 4 GiB had been written
  std::vector<float> four(4, 0.25f);
  // Four samples take 8 bytes and land exactly on the limit, which is still allowed.
  ASSERT_TRUE(wav_append_samples(w, four).has_value());
  EXPECT_EQ(w.data_bytes, kWavMaxDataBytes);
  auto refused = wav_append_samples(w, std::vector<float>(2, 0.25f));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "el archivo WAV no puede pasar de 4 GiB");
  EXPECT_EQ(w.data_bytes, kWavMaxDataBytes);
  ASSERT_TRUE(wav_finish(std::move(w)).has_value());
  std::string bytes = read_file(dir / "d.wav");
  EXPECT_EQ(bytes.size(), 44u + 8u);  // nothing of the refused samples
  EXPECT_EQ(le32(bytes, 4), kWavMaxDataBytes + 36u);
  // A wrapped RIFF size would come out smaller than the data size it has to include.
  EXPECT_GE(le32(bytes, 4), le32(bytes, 40));  // no wrap
  EXPECT_EQ(le32(bytes, 40), kWavMaxDataBytes);
}

TEST(Wav, UnwritableFileIsAnError) {
  auto file = BufferedFile::create("/nonexistent-folder/x.wav", 8192);
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().find("/nonexistent-folder/x.wav"), std::string::npos);
}

TEST(Tone, QuarterScaleSineEqualOnBothChannelsAndPacedByTheClock) {
  const auto start = std::chrono::steady_clock::now();
  ToneSource tone(440.0f, start);
  std::vector<float> out;
  for (int i = 0; i < 12; ++i) {
    auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(tone.receive_sound_samples(out).has_value());
    auto after = std::chrono::steady_clock::now();
    // Turns a time into the number of whole frames due since the start: 37 ms are 1776 frames.
    auto frames = [&](auto t) {
      return static_cast<std::uint64_t>(std::chrono::duration<double>(t - start).count() * 48000);
    };
    // Every frame due by the call, never more than the clock allows.
    EXPECT_EQ(out.size(), 2 * tone.produced());
    EXPECT_GE(tone.produced(), frames(before));
    EXPECT_LE(tone.produced(), frames(after) + 1);
    if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(37));  // uneven spacing
  }
  ASSERT_GT(out.size(), 2u * 4800);
  std::size_t crossings = 0;
  for (std::size_t i = 0; i < out.size(); i += 2) {
    EXPECT_EQ(out[i], out[i + 1]);
    EXPECT_LE(std::fabs(out[i]), 0.25f);
    // A sine changes sign twice per cycle, hence the division by two below. More than 0.1 s of
    // sound was asserted, so one crossing too many or too few shifts the result by less than 5 Hz.
    if (i >= 2 && (out[i - 2] < 0) != (out[i] < 0)) ++crossings;
  }
  EXPECT_EQ(out[0], 0.0f);
  double seconds = (out.size() / 2) / 48000.0;
  EXPECT_NEAR(crossings / 2.0 / seconds, 440.0, 5.0);
}

TEST(Tone, SoundSourceStartsAFreshToneEachCall) {
  auto source = tone_sound_source(440.0f);
  auto a = (*source)();
  ASSERT_TRUE(a.has_value());
  std::vector<float> out;
  ASSERT_TRUE((*a)->receive_sound_samples(out).has_value());
  EXPECT_GE(out.size(), 2u * 480);  // at least the 10 ms slept
  EXPECT_TRUE((*source)().has_value());
}

}  // namespace
}  // namespace tarvix::core
