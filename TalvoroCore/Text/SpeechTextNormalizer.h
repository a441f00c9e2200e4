#pragma once

#include <map>
#include <string>
#include <string_view>

// Rewrites a script for speaking before it goes to the speech model: the user's pronunciation
// replacements, then, for a language it knows, versions, clock times, French euro amounts,
// decimal, grouped and whole numbers in words, dotted initialisms letter by letter, and a space
// after sentence punctuation glued to the next word. Pure; callable from any thread.
namespace SpeechTextNormalizer {

// `language` is a speech-language raw value ("french") or a language code ("fr", "fr_FR", "en-GB");
// for any other text ("auto", "fr-CA") only the replacements are applied. Each source of
// `replacements` is replaced as a whole word, in any letter case, longest source first, by its
// replacement taken literally.
std::string normalize(std::string_view text, std::string_view language,
                      const std::map<std::string, std::string> &replacements);

} // namespace SpeechTextNormalizer
