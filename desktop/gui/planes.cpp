#include "desktop/gui/planes.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <imgui.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "desktop/gui/painter.hpp"

namespace tarvix::desktop::gui {

namespace {

// The quad comes from the vertex's number, so the drawing needs no buffer of its own. The
// chroma's coordinates put the edge of the luma's last pixel at half its side even when an odd
// side rounded the chroma up, so that each pixel's chroma is that of its pair, as in the
// processor's conversion.
const char* kVertexShader = R"(#version 150
uniform vec4 Corners;  // left, top, right, bottom in clip space
uniform vec2 ChromaSpan;
out vec2 Frag_UV;
out vec2 Frag_Chroma;
void main() {
  vec2 k = vec2(gl_VertexID & 1, gl_VertexID >> 1);
  Frag_UV = k;
  Frag_Chroma = k * ChromaSpan;
  gl_Position = vec4(mix(Corners.xy, Corners.zw, k), 0, 1);
}
)";

// The processor's conversion, integer for integer: studio range, its own coefficients. A
// picture drawn at its own size samples the nearest texel, which is the pixel's own sample (the
// cheapest fetch for a software rasteriser); a scaled one filters the luma as the colour
// picture was filtered. The chroma comes as one texture of U and V pairs: two fetches a pixel
// where three planes took three.
const char* kFragmentShader = R"(#version 150
uniform sampler2D PlaneY;
uniform sampler2D PlaneUV;
uniform vec4 Tint;
in vec2 Frag_UV;
in vec2 Frag_Chroma;
out vec4 Out_Color;
void main() {
  // A sample s comes as s/255; the coefficients take the 255 back in, and each channel is the
  // fixed point's sum over 256, floored. The sum is a whole number give or take well under a
  // half, so adding the half before flooring gives exactly the processor's result.
  float y = texture(PlaneY, Frag_UV).r;
  vec2 uv = texture(PlaneUV, Frag_Chroma).rg;
  vec3 sum = vec3(298.0 * 255.0 * y) + vec3(409.0 * 255.0, -208.0 * 255.0, 0.0) * uv.y +
             vec3(0.0, -100.0 * 255.0, 516.0 * 255.0) * uv.x +
             vec3(-56992.0 + 0.5, 34784.0 + 0.5, -70688.0 + 0.5);
  vec3 c = clamp(floor(sum * (1.0 / 256.0)), 0.0, 255.0);
  Out_Color = Tint * vec4(c * (1.0 / 255.0), 1.0);
}
)";

struct Program {
  GLuint id = 0;
  GLint corners = -1, tint = -1, chroma_span = -1;
  bool failed = false;
};

GLuint compiled(GLenum kind, const char* source) {
  GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[512] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    std::fprintf(stderr, "planes shader: %s\n", log);
  }
  return shader;
}

// Made with the picture's first drawing: the windows' contexts share it.
void make_program(Program& p) {
  if (p.id || p.failed) return;
  GLuint vs = compiled(GL_VERTEX_SHADER, kVertexShader);
  GLuint fs = compiled(GL_FRAGMENT_SHADER, kFragmentShader);
  GLuint id = glCreateProgram();
  glAttachShader(id, vs);
  glAttachShader(id, fs);
  glLinkProgram(id);
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(id, GL_LINK_STATUS, &ok);
  if (!ok) {
    glDeleteProgram(id);
    p.failed = true;
    return;
  }
  GLint previous = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
  glUseProgram(id);
  glUniform1i(glGetUniformLocation(id, "PlaneY"), 0);
  glUniform1i(glGetUniformLocation(id, "PlaneUV"), 1);
  glUseProgram(static_cast<GLuint>(previous));
  p.corners = glGetUniformLocation(id, "Corners");
  p.tint = glGetUniformLocation(id, "Tint");
  p.chroma_span = glGetUniformLocation(id, "ChromaSpan");
  p.id = id;
}

// U and V side by side, as one texture of pairs takes them; sixteen pairs a step where the
// processor has the instructions for it.
void interleave(const std::uint8_t* u, const std::uint8_t* v, std::size_t count,
                std::uint8_t* out) {
  std::size_t n = 0;
#if defined(__SSE2__)
  for (; n + 16 <= count; n += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + n));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + n));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * n), _mm_unpacklo_epi8(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * n + 16), _mm_unpackhi_epi8(a, b));
  }
#endif
  for (; n < count; ++n) {
    out[2 * n] = u[n];
    out[2 * n + 1] = v[n];
  }
}

void set_filter(GLint filter) {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
}

}  // namespace

struct PlanesTexture::State {
  std::uint32_t width = 0, height = 0;
  bool i444 = false;
  std::vector<std::uint8_t> planes;
  std::vector<std::uint8_t> chroma;  // U and V in pairs, as uploaded
  bool fresh = false;                // planes not uploaded yet
  std::array<GLuint, 2> textures{};  // luma, chroma
  GLint luma_filter = 0;
  std::uint32_t texture_width = 0, texture_height = 0;
  bool texture_i444 = false;
  Rect rect;
  Colour tint;
  Program program;

  // Deleted with a context of the windows current (a session window closes in the middle of a
  // frame); with none, the toolkit's contexts went first and took them along.
  ~State() {
    if (!glfwGetCurrentContext()) return;
    if (textures[0]) glDeleteTextures(2, textures.data());
    if (program.id) glDeleteProgram(program.id);
  }

  std::array<std::uint32_t, 2> chroma_side() const {
    return i444 ? std::array{width, height} : std::array{width - width / 2, height - height / 2};
  }

  void upload() {
    const auto [cw, ch] = chroma_side();
    const std::size_t luma = std::size_t{width} * height, samples = std::size_t{cw} * ch;
    chroma.resize(2 * samples);
    interleave(planes.data() + luma, planes.data() + luma + samples, samples, chroma.data());
    bool same =
        textures[0] && texture_width == width && texture_height == height && texture_i444 == i444;
    if (!textures[0]) glGenTextures(2, textures.data());
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const struct {
      GLsizei w, h;
      GLenum internal, format;
      const std::uint8_t* data;
    } sides[2] = {
        {static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_R8, GL_RED, planes.data()},
        {static_cast<GLsizei>(cw), static_cast<GLsizei>(ch), GL_RG8, GL_RG, chroma.data()}};
    for (std::size_t n = 0; n < 2; ++n) {
      glBindTexture(GL_TEXTURE_2D, textures[n]);
      if (same) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, sides[n].w, sides[n].h, sides[n].format,
                        GL_UNSIGNED_BYTE, sides[n].data);
        continue;
      }
      // The chroma of each pixel is its own pair's sample, as the processor's conversion
      // takes it; the luma's filter follows the drawing's scale.
      set_filter(GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(sides[n].internal), sides[n].w, sides[n].h,
                   0, sides[n].format, GL_UNSIGNED_BYTE, sides[n].data);
    }
    if (!same) luma_filter = GL_NEAREST;
    texture_width = width;
    texture_height = height;
    texture_i444 = i444;
    fresh = false;
  }

  // Runs in the middle of the window's drawing, with its context current.
  static void draw(const ImDrawList*, const ImDrawCmd* cmd) {
    auto* self = static_cast<State*>(cmd->UserCallbackData);
    const ImDrawData* dd = ImGui::GetDrawData();
    if (!dd || self->width == 0 || self->height == 0) return;
    GLint previous_program = 0, previous_unit = 0, previous_texture = 0, viewport[4] = {};
    glGetIntegerv(GL_CURRENT_PROGRAM, &previous_program);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &previous_unit);
    glActiveTexture(GL_TEXTURE0);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous_texture);
    glGetIntegerv(GL_VIEWPORT, viewport);
    if (self->fresh) self->upload();

    const float fw = static_cast<float>(viewport[2]), fh = static_cast<float>(viewport[3]);
    const ImVec2 origin = dd->DisplayPos, scale = dd->FramebufferScale;
    auto px = [&](float v, bool vertical) {
      return vertical ? (v - origin.y) * scale.y : (v - origin.x) * scale.x;
    };
    const ImVec4 clip = cmd->ClipRect;
    float x0 = px(clip.x, false), y0 = px(clip.y, true);
    float x1 = px(clip.z, false), y1 = px(clip.w, true);
    const Rect r = self->rect;
    const float left = px(r.min.x, false), top = px(r.min.y, true);
    const float right = px(r.max.x, false), bottom = px(r.max.y, true);
    const bool exact = std::abs(right - left - static_cast<float>(self->width)) < 0.01f &&
                       std::abs(bottom - top - static_cast<float>(self->height)) < 0.01f &&
                       left == std::round(left) && top == std::round(top);
    Program& p = self->program;
    make_program(p);
    if (p.id && x1 > x0 && y1 > y0) {
      glScissor(static_cast<GLint>(x0), static_cast<GLint>(fh - y1), static_cast<GLsizei>(x1 - x0),
                static_cast<GLsizei>(y1 - y0));
      glUseProgram(p.id);
      glUniform4f(p.corners, left / fw * 2 - 1, 1 - top / fh * 2, right / fw * 2 - 1,
                  1 - bottom / fh * 2);
      const Colour t = self->tint;
      glUniform4f(p.tint, t.r / 255.0f, t.g / 255.0f, t.b / 255.0f, t.a / 255.0f);
      const auto [cw, ch] = self->chroma_side();
      const float span_x = self->i444 ? 1.0f : static_cast<float>(self->width) / 2.0f / cw;
      const float span_y = self->i444 ? 1.0f : static_cast<float>(self->height) / 2.0f / ch;
      glUniform2f(p.chroma_span, span_x, span_y);
      // An opaque picture covers what is under it: no blending, so nothing under it is read.
      const bool blended = glIsEnabled(GL_BLEND);
      if (t.a == 255) glDisable(GL_BLEND);
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, self->textures[1]);
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, self->textures[0]);
      if (GLint want = exact ? GL_NEAREST : GL_LINEAR; want != self->luma_filter) {
        set_filter(want);
        self->luma_filter = want;
      }
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
      if (blended) glEnable(GL_BLEND);
    }
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous_texture));
    glActiveTexture(static_cast<GLenum>(previous_unit));
    glUseProgram(static_cast<GLuint>(previous_program));
  }
};

std::vector<std::uint8_t> PlanesTexture::set(std::uint32_t width, std::uint32_t height, bool i444,
                                             std::vector<std::uint8_t> planes) {
  if (!state_) state_ = std::make_shared<State>();
  state_->width = width;
  state_->height = height;
  state_->i444 = i444;
  state_->fresh = true;
  return std::exchange(state_->planes, std::move(planes));
}

void PlanesTexture::draw(const Painter& painter, Rect r, Colour tint) const {
  if (!state_ || painter.opacity() <= 0) return;
  state_->rect = r;
  state_->tint = {tint.r, tint.g, tint.b, tint.faded(painter.opacity()).a};
  ImDrawList* list = painter.draw_list();
  Rect clip = painter.clip_rect();
  list->PushClipRect(ImVec2(clip.min.x, clip.min.y), ImVec2(clip.max.x, clip.max.y), true);
  list->AddCallback(&State::draw, state_.get());
  list->PopClipRect();
}

}  // namespace tarvix::desktop::gui
