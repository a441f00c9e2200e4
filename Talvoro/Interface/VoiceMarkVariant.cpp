/*
 * Gives a voice its own face by editing the text of one shared SVG drawing. image loads the
 * drawing, apply swaps the eye and mouth and adds a transform to the profile, and SvgImage parses
 * the result. The edit works on exact text fragments, so the constants here and the drawing must
 * agree character for character. When a name or a fragment is not found, the drawing stays
 * unchanged.
 */
#include "Talvoro/Interface/VoiceMarkVariant.h"

#include "Talvoro/Interface/BrandAsset.h"
#include "TalvoroCore/Text/UnicodeText.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace VoiceMarkVariant {

const std::string_view originalEye =
    R"(<path class="cls-1" d="M56.3,39.06c-1.38,0-2.5-1.12-2.5-2.5v-11.49c0-1.38,1.12-2.5,2.5-2.5s2.5,1.12,2.5,2.5v11.49c0,1.38-1.12,2.5-2.5,2.5Z"/>)";
const std::string_view originalMouth =
    R"(<path class="cls-2" d="M53.8,71.07c-3.22,12.79-3.12,28.44-12.75,32.18C25.85,109.16-3.86,81.68.42,71.32l53.38-.24Z"/>)";
// Only the start of the profile path, up to its first point. The rest of the path data is not
// matched and stays in place after the replacement.
const std::string_view originalProfilePrefix = R"(<path class="cls-1" d="M48.52,108.71)";

namespace {

const std::array<std::pair<std::string_view, Variant>, 10> variants = {{
    {"milo",
     {R"(<path class="cls-1" d="M56.3,37.1a2.35,2.35 0 0 1-2.35-2.35v-7.7a2.35,2.35 0 1 1 4.7,0v7.7a2.35,2.35 0 0 1-2.35,2.35Z"/>)",
      R"(<path class="cls-2" d="M54,72C50,87 47,101 38,104C23,109 2,84 3,72Z"/>)",
      "translate(29.4 0) scale(1.04 1) translate(-29.4 0)"}},
    {"nami",
     {R"(<path d="M55.25,25.4c2.2,2.9 2.2,7.7 0,10.6" fill="none" stroke="#0068ff" stroke-width="3.8" stroke-linecap="round"/>)",
      R"(<path class="cls-2" d="M49,72C47,83 45,96 38,100C25,105 7,84 8,72Z"/>)",
      "translate(29.4 0) scale(.93 .99) translate(-29.4 0)"}},
    {"alma",
     {R"(<path class="cls-1" d="M56.3,35.7a2.25,2.25 0 0 1-2.25-2.25v-5.3a2.25,2.25 0 1 1 4.5,0v5.3a2.25,2.25 0 0 1-2.25,2.25Z"/>)",
      R"(<path class="cls-2" d="M52,70C50,84 50,99 40,104C25,111 0,84 2,70Z"/>)",
      "translate(29.4 0) scale(.98 1.02) translate(-29.4 0)"}},
    {"elio",
     {R"(<path d="M54.25,34.9 58.35,26.7" fill="none" stroke="#0068ff" stroke-width="4.2" stroke-linecap="round"/>)",
      R"(<path class="cls-2" d="M55,73C51,85 49,97 40,101C24,106 0,84 1,73Z"/>)",
      "translate(29.4 0) scale(1.06 1) translate(-29.4 0)"}},
    {"maya",
     {R"(<path d="M55,24.8c3.2,3.1 3.2,8.9 0,12" fill="none" stroke="#0068ff" stroke-width="3.8" stroke-linecap="round"/>)",
      R"(<path class="cls-2" d="M51,71C48,83 48,98 39,102C25,108 4,84 5,71Z"/>)",
      "translate(29.4 0) scale(.95 1) translate(-29.4 0)"}},
    {"sol",
     {R"(<path class="cls-1" d="M56.3,39.06a2.5,2.5 0 0 1-2.5-2.5V24.2a2.5,2.5 0 1 1 5,0v12.36a2.5,2.5 0 0 1-2.5,2.5Z"/>)",
      R"(<path class="cls-2" d="M52,72C49,84 48,98 39,102C26,107 4,84 5,72Z"/>)",
      "translate(29.4 0) scale(1 .98) translate(-29.4 0)"}},
    {"iris",
     {R"(<path d="M56.3,27.4v6.8" fill="none" stroke="#0068ff" stroke-width="3.7" stroke-linecap="round"/>)",
      R"(<path class="cls-2" d="M50,72C48,83 46,96 38,100C25,105 7,83 8,72Z"/>)",
      "translate(29.4 0) scale(.94 .99) translate(-29.4 0)"}},
    {"june",
     {R"(<path d="M55.5,25.8 57.1,35.8" fill="none" stroke="#0068ff" stroke-width="3.8" stroke-linecap="round"/>)",
      R"(<path class="cls-2" d="M52,73C48,88 45,101 36,104C21,108 4,86 5,73Z"/>)",
      "translate(29.4 0) scale(.92 .98) translate(-29.4 0)"}},
    {"sora",
     {R"(<path d="M56.3,28.2v5.4" fill="none" stroke="#0068ff" stroke-width="3.4" stroke-linecap="round"/>)",
      R"(<path class="cls-2" d="M49,73C47,83 45,94 37,98C25,104 9,84 10,73Z"/>)",
      "translate(29.4 0) scale(.95 1.02) translate(-29.4 0)"}},
    {"lou",
     {R"(<path class="cls-1" d="M56.3,36.2a2.1,2.1 0 0 1-2.1-2.1v-6.6a2.1,2.1 0 1 1 4.2,0v6.6a2.1,2.1 0 0 1-2.1,2.1Z"/>)",
      R"(<path class="cls-2" d="M53,71C50,85 50,99 40,103C26,108 1,84 3,72Z"/>)",
      "translate(29.4 0) scale(1.01 1.03) translate(-29.4 0)"}},
}};

// Copies the text between matches and puts `to` in place of each match. The search resumes behind
// the match in the source, so inserted text is not searched again: replacing "a" by "aa" in "aba"
// gives "aabaa". `from` must not be empty, or the search would never advance.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  std::string result;
  result.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t found = text.find(from); found != std::string::npos;
       found = text.find(from, start)) {
    result.append(text, start, found - start).append(to);
    start = found + from.size();
  }
  return result.append(text, start);
}

// Steps from scalar to scalar and stops at the first malformed one; empty text passes.
bool isUTF8(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    const UnicodeText::Scalar scalar = UnicodeText::scalarAt(text, offset);
    if (!scalar.wellFormed) {
      return false;
    }
    offset = scalar.next;
  }
  return true;
}

} // namespace

std::optional<Variant> variant(std::string_view lowerCaseName) {
  const auto found = std::find_if(variants.begin(), variants.end(),
                                  [&](const auto &entry) { return entry.first == lowerCaseName; });
  // Hands out a copy, so callers cannot change the table.
  return found == variants.end() ? std::nullopt : std::optional(found->second);
}

std::string apply(std::string_view svgText, const std::optional<std::string> &name) {
  if (!name) {
    return std::string(svgText);
  }
  std::string lowerCaseName = *name;
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which the
  // bytes of a non-ASCII name can be. "Milo" becomes "milo".
  std::transform(lowerCaseName.begin(), lowerCaseName.end(), lowerCaseName.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto chosen = variant(lowerCaseName);
  if (!chosen || !isUTF8(svgText)) {
    return std::string(svgText);
  }
  // All three fragments are checked before the first replacement, so a drawing is changed as a
  // whole or not at all. Without this, a drawing lacking one fragment would come out half edited.
  for (const std::string_view fragment : {originalEye, originalMouth, originalProfilePrefix}) {
    if (svgText.find(fragment) == std::string_view::npos) {
      return std::string(svgText);
    }
  }
  std::string text = replaceAll(std::string(svgText), originalEye, chosen->eye);
  text = replaceAll(std::move(text), originalMouth, chosen->mouth);
  // The new prefix ends in the same path data as the old one, with the transform set in front of
  // it. The unmatched remainder of the path therefore continues correctly.
  const std::string profile = std::string(R"(<path class="cls-1" transform=")") +
                              std::string(chosen->profileTransform) + R"(" d="M48.52,108.71)";
  return replaceAll(std::move(text), originalProfilePrefix, profile);
}

std::optional<SvgImage> image(const std::optional<std::string> &name) {
  // A missing or unreadable drawing gives no image, whereas an unknown name still gives the
  // unedited one.
  const auto location = BrandAsset::url("Nude icon");
  if (!location) {
    return std::nullopt;
  }
  QFile file(QString::fromStdString(location->string()));
  if (!file.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  const QByteArray bytes = file.readAll();
  // The view borrows from `bytes`, which must live until apply has returned its own string.
  const std::string edited = apply(std::string_view(bytes.constData(), bytes.size()), name);
  return SvgImage::fromData(QByteArray::fromStdString(edited));
}

} // namespace VoiceMarkVariant
