/*
 * Keeps the tree of views and loads PNG pictures. Links down the tree own and links up are weak,
 * so a parent and its child do not keep each other alive. insertSubview and removeFromSuperview
 * change both directions of a link together, and addSubview goes through the former.
 */
#include "platform/view.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

namespace platform {

namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

}  // namespace

// The constructor is protected, which rules out make_shared; shared ownership is needed for
// weak_from_this to work.
std::shared_ptr<View> View::create(Rect frame) { return std::shared_ptr<View>(new View(frame)); }

View::~View() = default;

void View::insertSubview(const std::shared_ptr<View>& view, std::size_t index) {
  if (!view || view.get() == this) return;
  view->removeFromSuperview();
  // Clamped after the removal, which may have shortened this same list: moving the first of three
  // subviews to index 3 leaves two, so it goes in at 2.
  index = std::min(index, m_subviews.size());
  m_subviews.insert(m_subviews.begin() + static_cast<std::ptrdiff_t>(index), view);
  view->m_superview = weak_from_this();
}

void View::addSubview(const std::shared_ptr<View>& view) { insertSubview(view, m_subviews.size()); }

void View::sendSubviewToBack(const std::shared_ptr<View>& view) {
  const auto found = std::find(m_subviews.begin(), m_subviews.end(), view);
  if (found == m_subviews.end()) return;
  // Shifts the views in front of it up by one and keeps their order: a, b, c becomes c, a, b when
  // c is sent back.
  std::rotate(m_subviews.begin(), found, found + 1);
}

void View::removeFromSuperview() {
  const auto superview = m_superview.lock();
  m_superview.reset();
  if (!superview) return;
  // The superview may hold the only reference; keep this view alive until it is taken out.
  const auto self = weak_from_this().lock();
  auto& siblings = superview->m_subviews;
  const auto found =
      std::find_if(siblings.begin(), siblings.end(),
                   [this](const std::shared_ptr<View>& view) { return view.get() == this; });
  if (found != siblings.end()) siblings.erase(found);
}

std::shared_ptr<ImageView> ImageView::create(Rect frame) {
  return std::shared_ptr<ImageView>(new ImageView(frame));
}

std::shared_ptr<const Image> Image::imageWithContentsOfFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return nullptr;
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
  // The size is tested first because std::equal would read past the end of a shorter file.
  if (file.bad() || data.size() < kPngSignature.size() ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), data.begin())) {
    return nullptr;
  }
  return std::make_shared<const Image>(path, std::move(data));
}

}  // namespace platform
