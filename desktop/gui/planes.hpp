// A picture kept as its Y, U and V planes, one byte a sample each, and turned into colour by
// the shader as it is drawn: a third of the bytes of its colour pixels to upload, and no
// conversion on the processor.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "desktop/gui/geometry.hpp"

namespace tarvix::desktop::gui {

class Painter;

class PlanesTexture {
 public:
  // Takes the planes (Y, then U, then V, rows packed; the chroma halved both ways, its odd
  // side rounded up, unless `i444`) and gives back the storage of the planes before, drawn
  // or not. They are uploaded when next drawn.
  std::vector<std::uint8_t> set(std::uint32_t width, std::uint32_t height, bool i444,
                                std::vector<std::uint8_t> planes);
  explicit operator bool() const { return state_ != nullptr; }

  // Drawn over `r` at the painter's place among the shapes, the colour multiplied by `tint`,
  // with the same colour matrix and range as the processor's conversion.
  void draw(const Painter& painter, Rect r, Colour tint = Colour::rgb(255, 255, 255)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvix::desktop::gui
