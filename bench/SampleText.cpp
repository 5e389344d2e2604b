/*
 * Produces random conversation text in one of several languages from a fixed vocabulary per
 * language, with every random choice drawn from an engine the caller owns. vocabularies() builds
 * one static table on first use. The constructor looks up the language in that table and keeps a
 * reference to the entry, so an instance only borrows its vocabulary and its engine. sentence()
 * draws words, capitalises the first and adds the language's punctuation. transcript() groups such
 * sentences into turns of shuffled speaker names. The same engine state and the same sequence of
 * calls give the same text.
 */
#include "bench/SampleText.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/UnicodeText.h"

namespace tavro::bench {

// The separator goes between words and is empty for "ja", so those words run together. fullStop
// and comma hold each language's own punctuation marks.
struct SampleText::Vocabulary {
  std::vector<std::string> words;
  std::vector<std::string> names;
  std::vector<std::string> terms;
  std::string separator;  // between words
  std::string fullStop;
  std::string comma;
};

namespace {

// Splits only on single ASCII spaces and drops empty pieces, so repeated, leading or trailing
// spaces add no words: "a  b " gives {"a", "b"}.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The function-local static is built once, on the first call. std::less<> lets knows() and find()
// look up a std::string_view without building a std::string.
const std::map<std::string, SampleText::Vocabulary, std::less<>>& vocabularies() {
  using V = SampleText::Vocabulary;
  static const std::map<std::string, V, std::less<>> all = {
      {"en", V{split("we should ship the release next week because the budget review moved and the customer "
                     "asked for a demo of the new search feature so I think our team can finish the migration "
                     "before Friday if nobody blocks the deploy then we follow up with finance about invoices "
                     "and hiring plans for the quarter meeting notes action items roadmap latency errors "
                     "dashboard onboarding contract renewal pricing"),
               split("Alice Bob Carol Dmitri Emma Farid Grace Hiro Ines Jamal"),
               split("Kubernetes Postgres Tavro OKR roadmap SLA Grafana"), " ", ".", ","}},
      {"de", V{split("wir sollten das Release nächste Woche ausliefern weil die Budgetplanung verschoben wurde "
                     "und der Kunde eine Vorführung der neuen Suche wünscht ich glaube unser Team schafft die "
                     "Migration vor Freitag wenn niemand blockiert danach sprechen wir mit der Buchhaltung über "
                     "Rechnungen Einstellungen Quartal Besprechung Aufgaben Fahrplan Fehler Übersicht Vertrag "
                     "Verlängerung Preise größere Änderungen"),
               split("Jürgen Anna Lukas Sophie Maximilian Lea Björn Käthe"),
               split("Betriebsrat Quartalsbericht Tavro Lieferkette"), " ", ".", ","}},
      {"fr", V{split("nous devons livrer la version la semaine prochaine parce que la revue du budget a été "
                     "déplacée et le client a demandé une démonstration de la nouvelle recherche je pense que "
                     "l'équipe peut terminer la migration avant vendredi si personne ne bloque ensuite on relance "
                     "la comptabilité au sujet des factures recrutement trimestre réunion tâches feuille de route "
                     "erreurs tableau contrat renouvellement tarifs"),
               split("Amélie Benoît Chloé Élodie François Hélène Léa Noël"),
               split("Tavro comptabilité échéancier"), " ", ".", ","}},
      {"es", V{split("deberíamos lanzar la versión la próxima semana porque la revisión del presupuesto se movió "
                     "y el cliente pidió una demostración de la nueva búsqueda creo que el equipo puede terminar "
                     "la migración antes del viernes si nadie bloquea luego hablamos con finanzas sobre facturas "
                     "contratación trimestre reunión tareas errores panel contrato renovación precios añadir"),
               split("Begoña Íñigo José María Nuria Sebastián Sofía Óscar"),
               split("Tavro presupuesto facturación"), " ", ".", ","}},
      {"ru", V{split("нам нужно выпустить релиз на следующей неделе потому что обзор бюджета перенесли и клиент "
                     "попросил показать новый поиск я думаю команда успеет закончить миграцию до пятницы если "
                     "никто не заблокирует потом обсудим с бухгалтерией счета найм квартал встреча задачи ошибки "
                     "панель договор продление цены ёлка"),
               split("Алексей Мария Дмитрий Ольга Сергей Татьяна Юлия"),
               split("Tavro бюджет квартальный"), " ", ".", ","}},
      {"el", V{split("πρέπει να κυκλοφορήσουμε την έκδοση την επόμενη εβδομάδα επειδή η αναθεώρηση του "
                     "προϋπολογισμού μετακινήθηκε και ο πελάτης ζήτησε επίδειξη της νέας αναζήτησης νομίζω ότι η "
                     "ομάδα μπορεί να τελειώσει τη μετάβαση πριν την Παρασκευή τιμολόγια πρόσληψη τρίμηνο "
                     "συνάντηση εργασίες σφάλματα συμβόλαιο ανανέωση τιμές"),
               split("Γιώργος Ελένη Νίκος Μαρία Δημήτρης Κατερίνα"),
               split("Tavro προϋπολογισμός"), " ", ".", ","}},
      {"ja", V{split("来週 リリース を 出す 予定 です 予算 の 見直し が 延期 され ました 顧客 から 新しい 検索 "
                     "機能 の デモ を 頼まれ ました チーム は 金曜日 まで に 移行 を 終え られる と 思い ます "
                     "請求書 採用 四半期 会議 課題 エラー 契約 更新 価格"),
               split("佐藤 鈴木 高橋 田中 伊藤 渡辺"),
               split("Tavro 四半期報告"), "", "。", "、"}},
  };
  return all;
}

// Upper-cases only the first Unicode scalar, with the root locale, and appends the remaining
// scalars unchanged. The result can be longer than the input, because "ß" becomes "SS". An empty
// word is returned as it is, and scripts without case come back unchanged.
std::string capitalised(const std::string& word) {
  std::u32string scalars = platform::toScalars(word);
  if (scalars.empty()) return word;
  icu::UnicodeString first = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(scalars.data()), 1);
  first.toUpper(icu::Locale::getRoot());
  std::string text;
  first.toUTF8String(text);
  return text + platform::fromScalars(scalars.substr(1));
}

}  // namespace

// The codes follow the map's key order, so they come out alphabetically: de, el, en, es, fr, ja,
// ru.
const std::vector<std::string>& SampleText::languages() {
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> list;
    for (const auto& [code, vocabulary] : vocabularies()) list.push_back(code);
    return list;
  }();
  return codes;
}

bool SampleText::knows(std::string_view language) { return vocabularies().contains(language); }

// Throws std::invalid_argument for a code that has no vocabulary. The engine is held by reference,
// so it must outlive this object.
SampleText::SampleText(std::string language, std::mt19937_64& random)
    : vocabulary_([&]() -> const Vocabulary& {
        auto found = vocabularies().find(language);
        if (found == vocabularies().end()) throw std::invalid_argument("unknown language " + language);
        return found->second;
      }()),
      random_(random) {}

// Returns a uniform index from 0 to size - 1 inclusive.
std::size_t SampleText::pick(std::size_t size) { return std::uniform_int_distribution<std::size_t>(0, size - 1)(random_); }

// A request for zero words still yields one word. A comma goes before every ninth following word:
// 20 words get commas before the 10th and the 19th. A word is drawn on every pass, even when a
// term replaces it, with a one-in-twenty chance each time, so the engine advances the same way in
// both cases.
std::string SampleText::sentence(std::size_t words) {
  std::string text;
  for (std::size_t i = 0; i < std::max<std::size_t>(words, 1); ++i) {
    const std::string& word = vocabulary_.words[pick(vocabulary_.words.size())];
    if (i == 0) {
      text += capitalised(word);
      continue;
    }
    text += (i % 9 == 0) ? vocabulary_.comma + vocabulary_.separator : vocabulary_.separator;
    // Now and then a name or a term, as people mention them.
    text += pick(20) == 0 ? vocabulary_.terms[pick(vocabulary_.terms.size())] : word;
  }
  return text + vocabulary_.fullStop;
}

// Asks for 2 to 4 speakers, which are fewer if the name list is shorter. Each turn holds 1 to 4
// sentences of 4 to 17 words, each cut to the words still owed, so the counted words add up to
// exactly `words`. With words = 10, a first sentence drawn at 15 words is cut to 10. Zero words
// gives an empty string. Turns are separated by a blank line, and the last ends with a single line
// feed.
std::string SampleText::transcript(std::size_t words) {
  const std::vector<std::string> speakers = speakerNames(2 + pick(3));
  std::string text;
  std::size_t written = 0;
  while (written < words) {
    text += speakers[pick(speakers.size())] + ": ";
    const std::size_t sentences = 1 + pick(4);
    for (std::size_t s = 0; s < sentences && written < words; ++s) {
      const std::size_t length = std::min<std::size_t>(4 + pick(14), words - written);
      if (s > 0) text += ' ';
      text += sentence(length);
      written += length;
    }
    text += written < words ? "\n\n" : "\n";
  }
  return text;
}

// Shuffles a copy of the whole list and keeps the first `count`. A count larger than the list
// returns every name.
std::vector<std::string> SampleText::speakerNames(std::size_t count) {
  std::vector<std::string> names = vocabulary_.names;
  std::shuffle(names.begin(), names.end(), random_);
  names.resize(std::min(count, names.size()));
  return names;
}

// Draws only from the terms list, shuffled, with at most `count` kept.
std::vector<std::string> SampleText::boostedWords(std::size_t count) {
  std::vector<std::string> words = vocabulary_.terms;
  std::shuffle(words.begin(), words.end(), random_);
  words.resize(std::min(count, words.size()));
  return words;
}

}  // namespace tavro::bench
