// Thin adapter over libopus: plain functions over one opaque record per codec context.
// Every encoder setting is fixed here, so callers choose only the bitrate.
#pragma once

#include <cstdint>

namespace tarvix::shim {

// An Opus encoder or decoder; owned by one thread, freed with opus_shim_free.
struct OpusShim;

// 48 kHz stereo encoder for general audio at kbps × 1000 bit/s, complexity 5, in-band FEC
// and 5 % expected loss. Null on failure, with libopus's error code in `error`.
OpusShim* opus_shim_encoder_new(unsigned kbps, int* error);
// Encodes `frame_size` frames of interleaved stereo floats; the packet's length or a negative
// libopus error code (also when `codec` is not an encoder).
int opus_shim_encode(OpusShim* codec, const float* pcm, int frame_size, unsigned char* out,
                     int out_size);
// 48 kHz stereo decoder; null on failure, with libopus's error code in `error`.
OpusShim* opus_shim_decoder_new(int* error);
// Decodes one packet (null data asks for concealment) into at most `frame_size` frames of
// interleaved stereo floats; frames decoded per channel or a negative libopus error code.
int opus_shim_decode(OpusShim* codec, const unsigned char* data, int length, float* pcm,
                     int frame_size, int decode_fec);
// Frees an encoder or a decoder; null is allowed.
void opus_shim_free(OpusShim* codec);
// libopus's fixed text for an error code; "unknown error" outside its codes.
const char* opus_shim_error_text(int code);

}  // namespace tarvix::shim
