#pragma once

// The platform's view objects, as far as the mail extension draws into the host's views: a
// rectangular view with a frame, a background colour, a tag and an ordered list of subviews
// (index 0 is the back), an image view that shows one picture, and a picture loaded from a file.
// A view holds its subviews; a subview knows its superview without holding it.
//
// Threads: views belong to the main thread, as the host's views do; they take no locks.
// Images are immutable once loaded and may be shared between threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/colour.h"

namespace platform {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

class View : public std::enable_shared_from_this<View> {
 public:
  [[nodiscard]] static std::shared_ptr<View> create(Rect frame = {});
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  [[nodiscard]] Rect frame() const { return m_frame; }
  void setFrame(Rect frame) { m_frame = frame; }
  [[nodiscard]] const std::optional<Colour>& backgroundColor() const { return m_background; }
  void setBackgroundColor(std::optional<Colour> colour) { m_background = std::move(colour); }
  [[nodiscard]] std::int64_t tag() const { return m_tag; }
  void setTag(std::int64_t tag) { m_tag = tag; }

  // Back to front.
  [[nodiscard]] const std::vector<std::shared_ptr<View>>& subviews() const { return m_subviews; }
  // The view this one is a subview of, or null.
  [[nodiscard]] std::shared_ptr<View> superview() const { return m_superview.lock(); }
  // Inserts `view` at `index` (clamped to the end), taking it from its former superview first.
  void insertSubview(const std::shared_ptr<View>& view, std::size_t index);
  void addSubview(const std::shared_ptr<View>& view);
  // Moves `view`, when it is a subview, to index 0.
  void sendSubviewToBack(const std::shared_ptr<View>& view);
  // Takes the view out of its superview; nothing when it has none.
  void removeFromSuperview();

 protected:
  explicit View(Rect frame) : m_frame(frame) {}

 private:
  Rect m_frame;
  std::optional<Colour> m_background;
  std::int64_t m_tag = 0;
  std::vector<std::shared_ptr<View>> m_subviews;
  std::weak_ptr<View> m_superview;
};

// A picture read from a file: its bytes as stored. Only files that could be read and hold a PNG
// signature load.
class Image final {
 public:
  // The picture at `path` (a real path), or null when it cannot be read or is not a PNG file.
  [[nodiscard]] static std::shared_ptr<const Image> imageWithContentsOfFile(
      const std::string& path);
  [[nodiscard]] const std::vector<std::uint8_t>& data() const { return m_data; }
  [[nodiscard]] const std::string& path() const { return m_path; }

  explicit Image(std::string path, std::vector<std::uint8_t> data)
      : m_path(std::move(path)), m_data(std::move(data)) {}

 private:
  std::string m_path;
  std::vector<std::uint8_t> m_data;
};

class ImageView final : public View {
 public:
  [[nodiscard]] static std::shared_ptr<ImageView> create(Rect frame = {});
  [[nodiscard]] const std::shared_ptr<const Image>& image() const { return m_image; }
  void setImage(std::shared_ptr<const Image> image) { m_image = std::move(image); }

 private:
  explicit ImageView(Rect frame) : View(frame) {}
  std::shared_ptr<const Image> m_image;
};

}  // namespace platform
