/*
 * Measures a mistyped word against the candidates and words a suggestion from the closest.
 * near_names() lowers its limit whenever it finds a closer candidate, so what it returns shares
 * one distance. did_you_mean() puts these into a sentence and passes an empty result on as an
 * empty string.
 */
#include "values/near_names.h"

#include <algorithm>
#include <cctype>

namespace korvel1::host {

namespace {

char folded(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of neighbours, each one edit.
size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] holds the distance between the first i characters of a and the first j of b. Row 0
    // and column 0 stand for an empty beginning, which costs one edit per character.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = folded(a[i - 1]) == folded(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap continues from the state two characters back on both sides. "IN80" against
            // "IN08" gives d[2][2] + 1 = 1, where two substitutions would cost 2.
            if (i > 1 && j > 1 && folded(a[i - 1]) == folded(b[j - 2]) &&
                folded(a[i - 2]) == folded(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

bool starts_with_folded(std::string_view text, std::string_view start) {
    // The text must be longer than the start, so equal words do not count as a beginning.
    return text.size() > start.size() &&
           std::equal(start.begin(), start.end(), text.begin(),
                      [](char x, char y) { return folded(x) == folded(y); });
}

// One edit for a short word, two from five characters, three from nine.
size_t allowed_edits(std::string_view word) {
    return word.size() <= 4 ? 1 : word.size() <= 8 ? 2 : 3;
}

} // namespace

std::vector<std::string> near_names(std::string_view word,
                                    const std::vector<std::string_view> &candidates, size_t most) {
    if (word.empty()) return {};
    // Starts as the largest distance allowed and then drops to the smallest one found.
    size_t best = allowed_edits(word);
    std::vector<std::string> nearest;
    for (std::string_view candidate : candidates) {
        // A known beginning counts as one edit: "--dur" is near "--duration".
        size_t distance = edit_distance(word, candidate);
        // "--dur" lacks five letters of "--duration", far beyond its limit of two edits, but is
        // lowered to 1 here. From three characters on this applies; shorter beginnings fit too
        // many words.
        if (word.size() >= 3 && starts_with_folded(candidate, word))
            distance = std::min<size_t>(distance, 1);
        // The identical word is no suggestion. One that differs in case alone has distance 0 and
        // displaces all others.
        if (candidate == word || distance > best) continue;
        if (distance < best) {
            best = distance;
            nearest.clear();
        }
        // A candidate listed twice is kept once, so it does not use up the limit of most.
        if (std::find(nearest.begin(), nearest.end(), candidate) == nearest.end())
            nearest.emplace_back(candidate);
    }
    if (nearest.size() > most) return {};
    return nearest;
}

std::string did_you_mean(std::string_view word, const std::vector<std::string_view> &candidates) {
    const std::vector<std::string> nearest = near_names(word, candidates);
    if (nearest.empty()) return "";
    std::string text = "did you mean ";
    for (size_t i = 0; i < nearest.size(); ++i) {
        // The last name is joined with "or" and earlier ones with commas: 'A', 'B' or 'C'.
        if (i > 0) text += i + 1 == nearest.size() ? " or " : ", ";
        text += "'" + nearest[i] + "'";
    }
    return text + "?";
}

} // namespace korvel1::host
