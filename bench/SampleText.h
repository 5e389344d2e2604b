#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::bench {

// Made-up but plausible conversation text in a handful of languages, for the sample database.
// Deterministic for a given random engine state. Not thread-safe (the engine is the caller's).
class SampleText {
 public:
  // The language codes with a vocabulary: "en", "de", "fr", "es", "ru", "el", "ja".
  static const std::vector<std::string>& languages();
  static bool knows(std::string_view language);

  SampleText(std::string language, std::mt19937_64& random);

  // About `words` words as paragraphs of speaker turns ("Name: sentence ...") separated by blank
  // lines, each paragraph ending with a line feed.
  std::string transcript(std::size_t words);
  // One sentence of about `words` words, capitalised and ending with the language's full stop.
  std::string sentence(std::size_t words);
  // A few plausible participant names (distinct).
  std::vector<std::string> speakerNames(std::size_t count);
  // Words and names a speech decoder would be told to prefer.
  std::vector<std::string> boostedWords(std::size_t count);

  // Words, names and punctuation of one language.
  struct Vocabulary;

 private:
  const Vocabulary& vocabulary_;
  std::mt19937_64& random_;

  std::size_t pick(std::size_t size);
};

}  // namespace tavro::bench
