// Build-time tool: draws every tray image into a folder, one file per name of tray_icon_names()
// holding its straight (not premultiplied) ARGB32 pixels, big-endian, row-major; the folder is
// then embedded into the program like the front end.
//
//   ovra-draw-tray-icons <folder>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "ovra/desktop/tray.hpp"

namespace fs = std::filesystem;

namespace ovra::desktop::gtk {
namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb kWhite{1, 1, 1};
constexpr Rgb kBlack{0.07, 0.07, 0.07};
constexpr Rgb kGrey{0.55, 0.55, 0.55};
constexpr Rgb kGreen{0.13, 0.72, 0.35};
constexpr Rgb kAmber{0.96, 0.65, 0.10};
constexpr Rgb kRed{0.88, 0.18, 0.16};
constexpr Rgb kOrange{0.98, 0.50, 0.12};
constexpr Rgb kDarkOrange{0.80, 0.36, 0.04};

void set(cairo_t* cr, Rgb c, double alpha = 1.0) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

// The tag on a 32-unit canvas: a rounded body with a pointed end, turned 45 degrees, and a hole.
void draw_tag(cairo_t* cr, Rgb colour) {
  cairo_save(cr);
  // The tag's centre sits up and left of the canvas centre, which leaves the lower right corner
  // around (25, 25) free for the badges drawn there.
  cairo_translate(cr, 15, 15);
  cairo_rotate(cr, -std::numbers::pi / 4);
  cairo_move_to(cr, -12, -6.5);
  cairo_line_to(cr, 5, -6.5);
  cairo_line_to(cr, 12, 0);
  cairo_line_to(cr, 5, 6.5);
  cairo_line_to(cr, -12, 6.5);
  cairo_close_path(cr);
  // A new sub-path keeps the hole from joining the outline. The negative arc plus the even-odd
  // rule makes the circle cut out a hole, whatever its winding.
  cairo_new_sub_path(cr);
  cairo_arc_negative(cr, 5, 0, 2.2, 0, -2 * std::numbers::pi);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  set(cr, colour);
  cairo_fill(cr);
  // Restoring drops the rotation, translation and fill rule, so the badges draw in plain 32-unit
  // coordinates.
  cairo_restore(cr);
}

void badge_dot(cairo_t* cr, Rgb c) {
  cairo_arc(cr, 25, 25, 6, 0, 2 * std::numbers::pi);
  set(cr, c);
  cairo_fill(cr);
}

void badge_ring(cairo_t* cr, Rgb c) {
  cairo_arc(cr, 25, 25, 4.8, 0, 2 * std::numbers::pi);
  cairo_set_line_width(cr, 2.6);
  set(cr, c);
  cairo_stroke(cr);
}

void badge_warning(cairo_t* cr) {
  cairo_move_to(cr, 25, 17);
  cairo_line_to(cr, 32, 31);
  cairo_line_to(cr, 18, 31);
  cairo_close_path(cr);
  set(cr, kRed);
  cairo_fill(cr);
  cairo_rectangle(cr, 24.1, 21.5, 1.8, 5);
  cairo_rectangle(cr, 24.1, 27.8, 1.8, 1.8);
  set(cr, kWhite);
  cairo_fill(cr);
}

void badge_bars(cairo_t* cr, Rgb c) {
  cairo_rectangle(cr, 20.5, 18.5, 3.2, 12);
  cairo_rectangle(cr, 26.3, 18.5, 3.2, 12);
  set(cr, c);
  cairo_fill(cr);
}

// Eight dots sit on a radius-5 circle around (25, 25). Dot 0 is at the top, and because cairo's y
// points down, later dots follow clockwise.
void badge_spinner(cairo_t* cr, Rgb c, unsigned frame) {
  for (unsigned i = 0; i < 8; ++i) {
    const double angle = 2 * std::numbers::pi * i / 8 - std::numbers::pi / 2;
    // The leading dot is solid, those behind it fade.
    const unsigned behind = (frame + 8 - i) % 8;
    cairo_arc(cr, 25 + 5 * std::cos(angle), 25 + 5 * std::sin(angle), 1.4, 0, 2 * std::numbers::pi);
    set(cr, c, 1.0 - behind * 0.11);
    cairo_fill(cr);
  }
}

struct Parsed {
  TrayKind kind;
  unsigned frame = 0;
  unsigned size = 16;
  bool light = false;
};

// Returns nullopt for a name outside tray_icon_names(), or for a listed name that none of the 6 ×
// 8 × 2 × 2 = 192 combinations below reproduces.
std::optional<Parsed> parse(std::string_view name) {
  const std::vector<std::string> names = tray_icon_names();
  if (std::ranges::find(names, name) == names.end()) return std::nullopt;
  for (auto kind : {TrayKind::Online, TrayKind::Syncing, TrayKind::Printing, TrayKind::Polling,
                    TrayKind::Error, TrayKind::Paused}) {
    for (unsigned frame = 0; frame < 8; ++frame) {
      for (unsigned size : {16u, 32u}) {
        for (bool light : {false, true}) {
          if (tray_icon_name(kind, frame, size, light) == name) {
            return Parsed{kind, frame, size, light};
          }
        }
      }
    }
  }
  return std::nullopt;
}

std::vector<std::uint8_t> draw(const Parsed& p) {
  const int size = static_cast<int>(p.size);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  // Scaling by size/32 lets every drawing use 32-unit coordinates: a 16-pixel icon is drawn at
  // half scale.
  cairo_scale(cr, size / 32.0, size / 32.0);
  // With light set, the ink becomes near-black instead of white. Printing swaps its orange for a
  // darker one the same way.
  const Rgb ink = p.light ? kBlack : kWhite;
  switch (p.kind) {
    case TrayKind::Online:
      draw_tag(cr, ink);
      badge_dot(cr, kGreen);
      break;
    case TrayKind::Polling:
      draw_tag(cr, ink);
      badge_ring(cr, kAmber);
      break;
    case TrayKind::Error:
      draw_tag(cr, ink);
      badge_warning(cr);
      break;
    case TrayKind::Paused:
      draw_tag(cr, kGrey);
      badge_bars(cr, ink);
      break;
    case TrayKind::Syncing:
      draw_tag(cr, ink);
      badge_spinner(cr, ink, p.frame);
      break;
    case TrayKind::Printing:
      draw_tag(cr, p.light ? kDarkOrange : kOrange);
      break;
  }
  cairo_destroy(cr);
  // The pending drawing is flushed to the surface before its pixel memory is read directly.
  cairo_surface_flush(surface);

  std::vector<std::uint8_t> argb;
  argb.reserve(static_cast<std::size_t>(size * size * 4));
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < size; ++y) {
    // Rows are addressed by cairo's stride, which may be wider than size × 4 bytes.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < size; ++x) {
      // Shifting the 32-bit value picks the channels out the same way on any byte order. Pushing
      // a, r, g, b in that order writes them big-endian.
      const std::uint32_t px = row[x];  // premultiplied, native endian
      const std::uint32_t a = px >> 24;
      auto unmul = [a](std::uint32_t c) {
        // This reverses premultiplication: with a = 128 and c = 64, it gives 64 × 255 / 128 = 127.
        // The min caps any result above 255, and a fully transparent pixel becomes all zeros.
        return static_cast<std::uint8_t>(a == 0 ? 0 : std::min<std::uint32_t>(255, c * 255 / a));
      };
      argb.push_back(static_cast<std::uint8_t>(a));
      argb.push_back(unmul((px >> 16) & 0xff));
      argb.push_back(unmul((px >> 8) & 0xff));
      argb.push_back(unmul(px & 0xff));
    }
  }
  cairo_surface_destroy(surface);
  return argb;
}

}  // namespace
}  // namespace ovra::desktop::gtk

int main(int argc, char** argv) {
  using namespace ovra::desktop;
  // A wrong argument count exits with 2, while drawing or writing failures exit with 1.
  if (argc != 2) {
    std::cerr << "usage: ovra-draw-tray-icons FOLDER\n";
    return 2;
  }
  const fs::path folder = argv[1];
  std::error_code ec;
  // The error is ignored here; a folder that cannot be made shows up as a failed write below.
  fs::create_directories(folder, ec);
  for (const std::string& name : tray_icon_names()) {
    const auto parsed = gtk::parse(name);
    // Any listed name with no matching drawing stops the tool before the remaining files are
    // written.
    if (!parsed) {
      std::cerr << "ovra-draw-tray-icons: no drawing for " << name << "\n";
      return 1;
    }
    const auto argb = gtk::draw(*parsed);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(argb.data()),
              static_cast<std::streamsize>(argb.size()));
    // Flushing reports whether the open and write succeeded, since the stream keeps any earlier
    // failure.
    if (!out.flush()) {
      std::cerr << "ovra-draw-tray-icons: cannot write " << (folder / name).string() << "\n";
      return 1;
    }
  }
  return 0;
}
