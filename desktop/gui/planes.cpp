#include "desktop/gui/planes.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <imgui.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "desktop/gui/painter.hpp"

namespace tarvix::desktop::gui {

namespace {

// The quad comes from the vertex's number, so the drawing needs no buffer of its own.
const char* kVertexShader = R"(#version 150
uniform vec4 Corners;  // left, top, right, bottom in clip space
out vec2 Frag_UV;
void main() {
  vec2 k = vec2(gl_VertexID & 1, gl_VertexID >> 1);
  Frag_UV = k;
  gl_Position = vec4(mix(Corners.xy, Corners.zw, k), 0, 1);
}
)";

// The processor's conversion, integer for integer: studio range, its own coefficients. A
// picture drawn at its own size reads each pixel's samples as they are (no filtering: the
// cheapest for a software rasteriser, and exactly the processor's picture); a scaled one
// filters the luma as the colour picture was filtered.
const char* kFragmentShader = R"(
uniform sampler2D PlaneY;
uniform sampler2D PlaneU;
uniform sampler2D PlaneV;
uniform vec4 Tint;
uniform ivec2 Size;
uniform int ChromaShift;
in vec2 Frag_UV;
out vec4 Out_Color;
void main() {
#ifdef EXACT
  ivec2 at = ivec2(Frag_UV * vec2(Size));
  vec3 yuv = vec3(texelFetch(PlaneY, at, 0).r, texelFetch(PlaneU, at >> ChromaShift, 0).r,
                  texelFetch(PlaneV, at >> ChromaShift, 0).r);
#else
  vec3 yuv = vec3(texture(PlaneY, Frag_UV).r, texture(PlaneU, Frag_UV).r,
                  texture(PlaneV, Frag_UV).r);
#endif
  // The samples back in 0..255, then each channel as the processor's fixed point rounds it
  // (exact in floating point: whole numbers well under 2^24 divided by 256).
  yuv = floor(yuv * 255.0 + 0.5);
  vec3 c = floor((vec3(298.0 * yuv.x) + vec3(409.0, -208.0, 0.0) * yuv.z +
                  vec3(0.0, -100.0, 516.0) * yuv.y + vec3(-56992.0, 34784.0, -70688.0)) / 256.0);
  Out_Color = Tint * vec4(clamp(c, 0.0, 255.0) / 255.0, 1.0);
}
)";

struct Program {
  GLuint id = 0;
  GLint corners = -1, tint = -1, size = -1, chroma_shift = -1;
  bool failed = false;
};

GLuint compiled(GLenum kind, std::initializer_list<const char*> sources) {
  GLuint shader = glCreateShader(kind);
  std::vector<const char*> parts(sources);
  glShaderSource(shader, static_cast<GLsizei>(parts.size()), parts.data(), nullptr);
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
void make_program(Program& p, bool exact) {
  if (p.id || p.failed) return;
  GLuint vs = compiled(GL_VERTEX_SHADER, {kVertexShader});
  GLuint fs = compiled(GL_FRAGMENT_SHADER,
                       {"#version 150\n", exact ? "#define EXACT 1\n" : "", kFragmentShader});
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
  glUniform1i(glGetUniformLocation(id, "PlaneU"), 1);
  glUniform1i(glGetUniformLocation(id, "PlaneV"), 2);
  glUseProgram(static_cast<GLuint>(previous));
  p.corners = glGetUniformLocation(id, "Corners");
  p.tint = glGetUniformLocation(id, "Tint");
  p.size = glGetUniformLocation(id, "Size");
  p.chroma_shift = glGetUniformLocation(id, "ChromaShift");
  p.id = id;
}

}  // namespace

struct PlanesTexture::State {
  std::uint32_t width = 0, height = 0;
  bool i444 = false;
  std::vector<std::uint8_t> planes;
  bool fresh = false;  // planes not uploaded yet
  std::array<GLuint, 3> textures{};
  std::uint32_t texture_width = 0, texture_height = 0;
  bool texture_i444 = false;
  Rect rect;
  Colour tint;

  std::array<Program, 2> programs;  // filtered, exact

  // Deleted with a context of the windows current (a session window closes in the middle of a
  // frame); with none, the toolkit's contexts went first and took them along.
  ~State() {
    if (!glfwGetCurrentContext()) return;
    if (textures[0]) glDeleteTextures(3, textures.data());
    for (const Program& p : programs)
      if (p.id) glDeleteProgram(p.id);
  }

  void upload() {
    const std::uint32_t cw = i444 ? width : width - width / 2;
    const std::uint32_t ch = i444 ? height : height - height / 2;
    const std::array<std::array<std::uint32_t, 2>, 3> sides{{{width, height}, {cw, ch}, {cw, ch}}};
    bool same =
        textures[0] && texture_width == width && texture_height == height && texture_i444 == i444;
    if (!textures[0]) glGenTextures(3, textures.data());
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const std::uint8_t* at = planes.data();
    for (std::size_t n = 0; n < 3; ++n) {
      auto w = static_cast<GLsizei>(sides[n][0]), h = static_cast<GLsizei>(sides[n][1]);
      glBindTexture(GL_TEXTURE_2D, textures[n]);
      if (same) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RED, GL_UNSIGNED_BYTE, at);
      } else {
        // Luma filtered as the colour picture was; the chroma of each pixel its own sample,
        // as the processor's conversion takes it.
        GLint f = n == 0 ? GL_LINEAR : GL_NEAREST;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, at);
      }
      at += static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    }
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
    Program& p = self->programs[exact ? 1 : 0];
    make_program(p, exact);
    if (p.id && x1 > x0 && y1 > y0) {
      glScissor(static_cast<GLint>(x0), static_cast<GLint>(fh - y1), static_cast<GLsizei>(x1 - x0),
                static_cast<GLsizei>(y1 - y0));
      glUseProgram(p.id);
      glUniform4f(p.corners, left / fw * 2 - 1, 1 - top / fh * 2, right / fw * 2 - 1,
                  1 - bottom / fh * 2);
      const Colour t = self->tint;
      glUniform4f(p.tint, t.r / 255.0f, t.g / 255.0f, t.b / 255.0f, t.a / 255.0f);
      glUniform2i(p.size, static_cast<GLint>(self->width), static_cast<GLint>(self->height));
      glUniform1i(p.chroma_shift, self->i444 ? 0 : 1);
      // An opaque picture covers what is under it: no blending, so nothing under it is read.
      const bool blended = glIsEnabled(GL_BLEND);
      if (t.a == 255) glDisable(GL_BLEND);
      for (GLenum n = 0; n < 3; ++n) {
        glActiveTexture(GL_TEXTURE0 + n);
        glBindTexture(GL_TEXTURE_2D, self->textures[n]);
      }
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
      if (blended) glEnable(GL_BLEND);
    }
    for (GLenum n = 2; n > 0; --n) {
      glActiveTexture(GL_TEXTURE0 + n);
      glBindTexture(GL_TEXTURE_2D, 0);
    }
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
