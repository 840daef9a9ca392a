// The path texts of the icons, apart from the painting so that they parse alone.
#include "desktop/ui/brand.hpp"

#include <charconv>
#include <cmath>
#include <optional>

namespace tarvix::desktop::ui {

using gui::Vec2;

namespace {

// Any ASCII letter starts a command. Those without a case in the parser are skipped together with
// their numbers.
bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The numbers of one command. A number too large for a float makes the whole text invalid.
std::optional<std::vector<float>> read_numbers(std::string_view text) {
  // Numbers need no separator: a minus sign or a second point also starts a new one, so "1.5.5-2"
  // gives 1.5, 0.5 and -2. Any other character ends the number, and a lone "-" or "." is dropped.
  std::vector<float> out;
  std::string buffer;
  bool bad = false;
  auto flush = [&] {
    if (buffer.empty()) return;
    float v = 0;
    auto [end, ec] =
        std::from_chars(buffer.data(), buffer.data() + buffer.size(), v, std::chars_format::fixed);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && !std::isfinite(v)))
      bad = true;
    else if (ec == std::errc() && end == buffer.data() + buffer.size())
      out.push_back(v);
    buffer.clear();
  };
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      buffer += c;
    } else if (c == '-') {
      flush();
      buffer = "-";
    } else if (c == '.') {
      if (buffer.find('.') == std::string::npos) {
        buffer += '.';
      } else {
        flush();
        buffer = ".";
      }
    } else {
      flush();
    }
  }
  // The last number has no character after it to end it.
  flush();
  if (bad) return std::nullopt;
  return out;
}

// The signed angle from u to v, from the cross and dot products, between -π and π: from (1, 0) to
// (0, 1) it is +π/2.
float vector_angle(float ux, float uy, float vx, float vy) {
  return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
}

bool finite(Vec2 p) {
  return std::isfinite(p.x) && std::isfinite(p.y);
}

}  // namespace

// Cuts the text into a letter and the numbers up to the next letter, and turns curves and arcs
// into points along them. Numbers that do not fill a whole group at the end of a command are
// ignored. A number, point or arc that overflows rejects the whole text, not just its command.
std::expected<std::vector<SvgSubpath>, std::string> parse_svg_path(std::string_view text) {
  std::vector<SvgSubpath> paths;
  bool have_path = false;
  Vec2 cur{0, 0}, start{0, 0};
  bool broken = false;
  // Before the first M there is no subpath to add to: the position moves, but no point is kept.
  auto line_to = [&](Vec2 p) {
    if (!finite(p)) broken = true;
    if (have_path) paths.back().points.push_back(p);
    cur = p;
  };

  std::size_t i = 0;
  while (i < text.size() && !is_letter(text[i])) ++i;
  while (i < text.size()) {
    char letter = text[i++];
    std::size_t begin = i;
    while (i < text.size() && !is_letter(text[i])) ++i;
    auto numbers = read_numbers(text.substr(begin, i - begin));
    if (!numbers) return std::unexpected("el trazado tiene un número que no cabe");
    const std::vector<float>& n = *numbers;
    bool rel = letter >= 'a' && letter <= 'z';
    char op = static_cast<char>(rel ? letter - 'a' + 'A' : letter);
    // Reads the current position at each call, so relative pairs add up: "m1 1 2 2" gives (1, 1)
    // and then (3, 3).
    auto at = [&](float x, float y) { return rel ? Vec2{cur.x + x, cur.y + y} : Vec2{x, y}; };
    switch (op) {
      case 'M':
        for (std::size_t k = 0; k + 1 < n.size(); k += 2) {
          Vec2 p = at(n[k], n[k + 1]);
          // Only the first pair opens a subpath and sets the point that Z returns to; the pairs
          // after it are lines.
          if (k == 0) {
            paths.push_back({{p}, false});
            have_path = true;
            start = p;
            cur = p;
            if (!finite(p)) broken = true;
          } else {
            line_to(p);
          }
        }
        break;
      case 'L':
        for (std::size_t k = 0; k + 1 < n.size(); k += 2) line_to(at(n[k], n[k + 1]));
        break;
      case 'H':
        for (float v : n) line_to({rel ? cur.x + v : v, cur.y});
        break;
      case 'V':
        for (float v : n) line_to({cur.x, rel ? cur.y + v : v});
        break;
      case 'C':
        for (std::size_t k = 0; k + 5 < n.size(); k += 6) {
          // All three points are worked out before the position moves, since in a relative curve
          // each is measured from its start.
          Vec2 p0 = cur, p1 = at(n[k], n[k + 1]), p2 = at(n[k + 2], n[k + 3]),
               p3 = at(n[k + 4], n[k + 5]);
          // Ten straight pieces for each curve. Step 0 is left out because the start is already in
          // the path, and at step 10 the weights are 0, 0, 0 and 1, which gives p3 itself.
          for (int s = 1; s <= 10; ++s) {
            float t = static_cast<float>(s) / 10.0f, u = 1 - t;
            float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
            Vec2 p{a * p0.x + b * p1.x + c * p2.x + d * p3.x,
                   a * p0.y + b * p1.y + c * p2.y + d * p3.y};
            if (have_path) paths.back().points.push_back(p);
            if (!finite(p)) broken = true;
          }
          cur = p3;
        }
        break;
      case 'A':
        for (std::size_t k = 0; k + 6 < n.size(); k += 7) {
          float rx = n[k], ry = n[k + 1];
          bool large = n[k + 3] != 0, sweep = n[k + 4] != 0;
          Vec2 end = at(n[k + 5], n[k + 6]);
          // A zero radius would be divided by below, and an arc that ends where it starts has no
          // direction, so both become a line.
          if (rx == 0 || ry == 0 || end == cur) {
            line_to(end);
            continue;
          }
          rx = std::fabs(rx);
          ry = std::fabs(ry);
          float phi = n[k + 2] * 0.017453292f;
          float cp = std::cos(phi), sp = std::sin(phi);
          // Half the chord, turned into the ellipse's own axes with the chord's midpoint as
          // origin.
          float dx2 = (cur.x - end.x) / 2, dy2 = (cur.y - end.y) / 2;
          float x1p = cp * dx2 + sp * dy2, y1p = -sp * dx2 + cp * dy2;
          float lambda = x1p * x1p / (rx * rx) + y1p * y1p / (ry * ry);
          // Finite radii can still overflow once squared and multiplied: two of 1e10 would give
          // 1e40, beyond a float.
          if (!std::isfinite(lambda) || !std::isfinite(rx * rx * ry * ry))
            return std::unexpected("el trazado tiene un arco sin centro");
          // Above 1 the ellipse is too small to reach both ends and is scaled up until it just
          // does. Radii of 1 over a chord of 4 give lambda 4, so both become 2.
          if (lambda > 1) {
            rx *= std::sqrt(lambda);
            ry *= std::sqrt(lambda);
          }
          float num = rx * rx * ry * ry - rx * rx * y1p * y1p - ry * ry * x1p * x1p;
          float den = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
          if (!std::isfinite(num) || !std::isfinite(den))
            return std::unexpected("el trazado tiene un arco sin centro");
          // Rounding can leave the numerator a hair below zero where the radii were just
          // scaled up: the centre is then the midpoint, not a square root of a negative.
          float coef = den > 0 ? std::sqrt(std::max(num / den, 0.0f)) : 0.0f;
          // Two centres fit the same ends and radii, one on each side of the chord; the two flags
          // choose between them.
          if (large == sweep) coef = -coef;
          float cxp = coef * rx * y1p / ry, cyp = -coef * ry * x1p / rx;
          float cx = cp * cxp - sp * cyp + (cur.x + end.x) / 2;
          float cy = sp * cxp + cp * cyp + (cur.y + end.y) / 2;
          float ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry;
          float vx = (-x1p - cxp) / rx, vy = (-y1p - cyp) / ry;
          float theta1 = vector_angle(1, 0, ux, uy);
          float dtheta = vector_angle(ux, uy, vx, vy);
          // The angle comes as the shorter turn. A full turn is added or taken away when its sign
          // goes against the sweep: -1.57 with sweep set becomes about 4.71.
          if (sweep && dtheta < 0) dtheta += 6.2831855f;
          if (!sweep && dtheta > 0) dtheta -= 6.2831855f;
          if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(theta1) ||
              !std::isfinite(dtheta) || !std::isfinite(rx) || !std::isfinite(ry))
            return std::unexpected("el trazado tiene un arco sin centro");
          // |Δθ| is below 2π here, so the steps stay few.
          int steps = std::max(static_cast<int>(std::ceil(std::fabs(dtheta) / 0.3f)), 2);
          for (int s = 1; s <= steps; ++s) {
            float th = theta1 + dtheta * static_cast<float>(s) / static_cast<float>(steps);
            Vec2 p{cx + rx * std::cos(th) * cp - ry * std::sin(th) * sp,
                   cy + rx * std::cos(th) * sp + ry * std::sin(th) * cp};
            // The last point is the given end and not the computed one, so rounding does not pile
            // up and the equality test in Z can still match.
            if (s == steps) p = end;
            if (have_path) paths.back().points.push_back(p);
          }
          cur = end;
        }
        break;
      case 'Z':
        if (have_path) {
          SvgSubpath& p = paths.back();
          p.closed = true;
          // The closed flag already stands for the last edge, so a repeated first point would only
          // add an edge of no length.
          if (p.points.size() >= 2 && p.points.back() == p.points.front()) p.points.pop_back();
          // Commands may follow Z without an M, so a new subpath waits at the same start. If
          // nothing is added to it, the clean-up at the end removes it.
          paths.push_back({{start}, false});
        }
        cur = start;
        break;
      default:
        break;
    }
    if (broken) return std::unexpected("el trazado da un punto que no es un número");
  }
  std::erase_if(paths, [](const SvgSubpath& p) { return p.points.size() < 2; });
  return paths;
}

// The reason for a failure is dropped: an invalid text gives the same empty list as one without
// shapes.
std::vector<SvgSubpath> svg_path_to_shapes(std::string_view text) {
  auto parsed = parse_svg_path(text);
  return parsed ? std::move(*parsed) : std::vector<SvgSubpath>{};
}

}  // namespace tarvix::desktop::ui
