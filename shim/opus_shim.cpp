/*
 * Wraps libopus so that one record type serves both directions: each constructor sets one of two
 * pointers and leaves the other null, and encoding and decoding test their own pointer before
 * passing the call on. Samples and packets go straight between the caller's buffers and libopus.
 * Records from either constructor end in the same free function, which destroys whichever context
 * is set.
 */
#include "shim/opus_shim.hpp"

#include <opus/opus.h>

namespace tarvix::shim {

struct OpusShim {
  ::OpusEncoder* encoder = nullptr;
  ::OpusDecoder* decoder = nullptr;
};

OpusShim* opus_shim_encoder_new(unsigned kbps, int* error) {
  int err = OPUS_OK;
  ::OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  if (error) *error = err;
  if (!enc) {
    // A null encoder reported with OPUS_OK would read as success, so the code is replaced.
    if (error && err == OPUS_OK) *error = OPUS_INTERNAL_ERROR;
    return nullptr;
  }
  // The settings' results are not checked: each is valid for this encoder.
  opus_int32 bitrate = kbps > 2147483u ? 2147483647 : static_cast<opus_int32>(kbps * 1000u);
  // The clamp keeps the product within opus_int32: 64 gives 64000, 2147483 gives 2147483000, and
  // anything larger gives 2147483647.
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(5));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(5));
  return new OpusShim{enc, nullptr};
}

int opus_shim_encode(OpusShim* codec, const float* pcm, int frame_size, unsigned char* out,
                     int out_size) {
  if (!codec || !codec->encoder) return OPUS_INVALID_STATE;
  return opus_encode_float(codec->encoder, pcm, frame_size, out, out_size);
}

OpusShim* opus_shim_decoder_new(int* error) {
  int err = OPUS_OK;
  ::OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  if (error) *error = err;
  if (!dec) {
    if (error && err == OPUS_OK) *error = OPUS_INTERNAL_ERROR;
    return nullptr;
  }
  return new OpusShim{nullptr, dec};
}

int opus_shim_decode(OpusShim* codec, const unsigned char* data, int length, float* pcm,
                     int frame_size, int decode_fec) {
  if (!codec || !codec->decoder) return OPUS_INVALID_STATE;
  return opus_decode_float(codec->decoder, data, length, pcm, frame_size, decode_fec);
}

void opus_shim_free(OpusShim* codec) {
  if (!codec) return;
  if (codec->encoder) opus_encoder_destroy(codec->encoder);
  if (codec->decoder) opus_decoder_destroy(codec->decoder);
  delete codec;
}

const char* opus_shim_error_text(int code) {
  return opus_strerror(code);
}

}  // namespace tarvix::shim
