/*
 * Joins the stages of the tokenizer: encode cuts added tokens out of the template text and sends
 * what lies between them through normalisation, splitting and merging, while decode looks ids up
 * in a table and joins their bytes. Added tokens are sought only in template segments; the same
 * characters in another kind of segment are encoded as plain text.
 */
#include "Tokenizer/Tokenizer.h"

#include "Tokenizer/ByteLevel.h"
#include "Tokenizer/TokenizerDescription.h"
#include "Tokenizer/TokenizerError.h"
#include "Tokenizer/Unicode.h"

#include <utility>

namespace talvoro {
namespace {

// Each id stands for one token: the bytes of a vocabulary token, or an added token's own text.
std::unordered_map<std::int32_t, std::string> tokenBytes(const TokenizerDescription &description) {
  std::unordered_map<std::int32_t, std::string> bytes;
  // The pointers refer to strings inside description, which outlives this map.
  std::unordered_map<std::int32_t, const std::string *> vocabularyTokens;
  bytes.reserve(description.vocabulary.size() + description.addedTokens.size());
  for (const auto &[token, id] : description.vocabulary) {
    vocabularyTokens.emplace(id, &token);
    bytes.emplace(id, fromByteLevel(token));
  }
  for (const AddedToken &added : description.addedTokens) {
    const auto existing = vocabularyTokens.find(added.id);
    // An added token may also be listed in the vocabulary, under its byte-level spelling.
    if (existing != vocabularyTokens.end() && *existing->second != toByteLevel(added.content)) {
      throw TokenizerError("the added token \"" + added.content + "\" has id " +
                           std::to_string(added.id) + ", which is the vocabulary's \"" +
                           *existing->second + "\"");
    }
    // For an id that the vocabulary also has, this stores the same bytes again, as the check above
    // matched the spellings. Of two added tokens with one id, the later wins.
    bytes.insert_or_assign(added.id, added.content);
  }
  return bytes;
}

} // namespace

Tokenizer Tokenizer::load(const std::filesystem::path &folder) {
  const TokenizerDescription description = readTokenizerDescription(folder);
  try {
    // The members' constructors do not know which file the description came from, so its path is
    // added here. Errors from reading it arise outside the try and pass unchanged.
    return Tokenizer(description);
  } catch (const TokenizerError &error) {
    throw TokenizerError((folder / tokenizerFileName).string() + ": " + error.what());
  }
}

Tokenizer::Tokenizer(const TokenizerDescription &description)
    : normalizeNfc_(description.normalizeNfc)
    , preTokenizer_(description.splitPattern)
    , model_(description.vocabulary, description.merges)
    , addedTokens_(description.addedTokens)
    , tokenBytes_(tokenBytes(description)) {}

std::vector<std::int32_t> Tokenizer::encode(std::string_view text) const {
  // A bare string counts wholly as template text, so added tokens are recognised anywhere in it.
  return encode(std::vector<TextSegment>{TextSegment::templateText(text)});
}

std::vector<std::int32_t> Tokenizer::encode(const std::vector<TextSegment> &segments) const {
  // Join the segments, remembering where the template text lies (adjacent template segments
  // form one stretch, so a marker may span them).
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> templateStretches;
  for (const TextSegment &segment : segments) {
    // Each segment is checked by itself, so a character's bytes may not be divided between two
    // segments.
    if (!isValidUtf8(segment.text)) {
      throw TokenizerError("the text to encode is not valid UTF-8");
    }
    const std::size_t begin = text.size();
    text += segment.text;
    if (segment.kind != TextSegment::Kind::templateText || segment.text.empty()) {
      continue;
    }
    // "<|im_" followed by "start|>" first records the stretch 0 to 5, then widens it to 0 to 12,
    // and the marker is found whole.
    if (!templateStretches.empty() && templateStretches.back().second == begin) {
      templateStretches.back().second = text.size();
    } else {
      templateStretches.emplace_back(begin, text.size());
    }
  }

  std::vector<std::int32_t> ids;
  // Runs on across stretches instead of restarting with each: template "<a>x", other text "y" and
  // template "z<b>", with "<a>" and "<b>" as added tokens, encode "xyz" as one run, so pieces may
  // span segment boundaries.
  std::size_t plainStart = 0;
  for (const auto &[from, to] : templateStretches) {
    std::size_t position = from;
    while (const auto match = addedTokens_.findFirst(text, position, to)) {
      encodePlain(std::string_view(text).substr(plainStart, match->begin - plainStart), ids);
      ids.push_back(match->id);
      // A match covers at least one byte, so the search moves forward each time.
      plainStart = position = match->end;
    }
  }
  encodePlain(std::string_view(text).substr(plainStart), ids);
  return ids;
}

void Tokenizer::encodePlain(std::string_view text, std::vector<std::int32_t> &ids) const {
  if (text.empty()) {
    return;
  }
  // The pieces are views into this string, so it must live until the loop ends. Markers have been
  // cut out by now, so normalisation cannot alter them.
  const std::string normalized = normalizeNfc_ ? toNfc(text) : std::string(text);
  for (const std::string_view piece : preTokenizer_.split(normalized)) {
    model_.encode(piece, ids);
  }
}

std::string Tokenizer::decode(std::span<const std::int32_t> ids) const {
  std::string bytes;
  for (const std::int32_t id : ids) {
    const auto found = tokenBytes_.find(id);
    if (found == tokenBytes_.end()) {
      throw TokenizerError("no token has the id " + std::to_string(id));
    }
    bytes += found->second;
  }
  // Repaired once over the joined bytes, not token by token, because one character may be spread
  // over several tokens: the euro sign's E2 82 AC can come from three.
  return repairUtf8(bytes);
}

} // namespace talvoro
