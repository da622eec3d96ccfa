#include "sandbox/text/edit.hpp"

#include <algorithm>

#include "util/strings.hpp"

namespace harborvault::sandbox::text {

namespace {

// The ambiguity error names this many lines at most; the count says how many there were.
constexpr std::size_t kLinesNamed = 10;

// The text as a sequence of pieces, each either bytes of the original (at from) or bytes an edit
// put in. Replacements only ever cut pieces and put new ones between them, so the original pieces
// stay in order, and the gaps between them are exactly the places that changed.
struct Piece {
  bool original;
  std::size_t from;  // offset in the original; original pieces only
  std::size_t size;
};

void append(std::vector<Piece>& pieces, Piece p) {
  if (p.size == 0) return;
  if (!pieces.empty()) {
    Piece& last = pieces.back();
    if (last.original == p.original && (!p.original || last.from + last.size == p.from)) {
      last.size += p.size;
      return;
    }
  }
  pieces.push_back(p);
}

// Copies the pieces covering stretches of the current text, the stretches taken left to right.
class PieceCursor {
 public:
  explicit PieceCursor(const std::vector<Piece>& pieces) : pieces(pieces) {}

  void copy(std::size_t a, std::size_t b, std::vector<Piece>& out) {
    while (a < b) {
      while (pieceStart + pieces[index].size <= a) pieceStart += pieces[index++].size;
      const Piece& p = pieces[index];
      std::size_t stop = std::min(b, pieceStart + p.size);
      append(out, Piece{p.original, p.original ? p.from + (a - pieceStart) : 0, stop - a});
      a = stop;
    }
  }

 private:
  const std::vector<Piece>& pieces;
  std::size_t index = 0;
  std::size_t pieceStart = 0;  // offset of pieces[index] in the current text
};

// A text whose first line ends in "\r\n" is taken to use them throughout.
bool usesCRLF(std::string_view text) {
  std::size_t lf = text.find('\n');
  return lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r';
}

std::string withCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out.push_back('\r');
    out.push_back(s[i]);
  }
  return out;
}

std::string editName(std::size_t index) { return "edit " + std::to_string(index + 1); }

// Counts line feeds as the offsets it is asked about grow, so naming every match's line costs
// one pass over the text.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text(text) {}
  std::size_t lineOf(std::size_t offset) {
    line += static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(done),
                                                text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
    done = offset;
    return line;
  }

 private:
  std::string_view text;
  std::size_t done = 0;
  std::size_t line = 1;
};

Error notFound(std::size_t index, std::string_view text, std::string_view oldText) {
  std::string msg = editName(index) + ": old_text not found";
  // The first line of the text that equals old_text's first line once both are trimmed: most
  // often the text is there with other indentation or other line endings.
  std::string_view first = util::TrimSpace(oldText.substr(0, oldText.find('\n')));
  if (first.empty()) return Error(msg);
  std::size_t lineNo = 1;
  for (std::size_t start = 0; start < text.size(); ++lineNo) {
    std::size_t lf = text.find('\n', start);
    std::size_t stop = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, stop - start);
    if (line.find(first) != std::string_view::npos && util::TrimSpace(line) == first) {
      return Error(msg + "; line " + std::to_string(lineNo) +
                   " matches its first line when leading and trailing whitespace is ignored");
    }
    start = stop + 1;
  }
  return Error(msg);
}

Error ambiguous(std::size_t index, std::string_view text, std::string_view found, std::size_t first) {
  LineCounter lines(text);
  std::size_t count = 0;
  std::string named;
  for (std::size_t at = first; at != std::string_view::npos; at = text.find(found, at + found.size())) {
    if (count < kLinesNamed) {
      if (count > 0) named += ", ";
      named += std::to_string(lines.lineOf(at));
    } else if (count == kLinesNamed) {
      named += ", ...";
    }
    ++count;
  }
  return Error(editName(index) + ": old_text found " + std::to_string(count) + " times (lines " + named +
               "); add surrounding lines to make it unique, or set replace_all");
}

}  // namespace

Status CheckEdits(const std::vector<types::FileEdit>& edits) {
  if (edits.empty()) return Error("edits list cannot be empty");
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (edits[i].OldText.empty()) return Error(editName(i) + ": old_text is empty");
    if (!edits[i].NewText) return Error(editName(i) + ": new_text is missing");
    if (*edits[i].NewText == edits[i].OldText) return Error(editName(i) + ": new_text is the same as old_text");
  }
  return {};
}

Result<EditedText> ApplyEdits(std::string_view original, const std::vector<types::FileEdit>& edits,
                              std::size_t maxBytes) {
  if (Status st = CheckEdits(edits); !st.ok()) return st.error();
  const bool crlf = usesCRLF(original);
  std::string current;
  std::string_view text = original;
  std::vector<Piece> pieces;
  append(pieces, Piece{true, 0, original.size()});
  std::int64_t replacements = 0;

  for (std::size_t i = 0; i < edits.size(); ++i) {
    const types::FileEdit& edit = edits[i];
    std::string oldCRLF, newCRLF;
    std::string_view find = edit.OldText, put = *edit.NewText;
    std::size_t first = std::string_view::npos;
    if (crlf) {
      oldCRLF = withCRLF(edit.OldText);
      newCRLF = withCRLF(*edit.NewText);
      first = text.find(oldCRLF);
      if (first != std::string_view::npos) {
        find = oldCRLF;
        put = newCRLF;
      }
    }
    // Written as it stands: an LF file, or a stretch of a mixed file that uses bare line feeds.
    if (first == std::string_view::npos && (!crlf || oldCRLF != edit.OldText)) first = text.find(find);
    if (first == std::string_view::npos) return notFound(i, text, edit.OldText);
    if (!edit.ReplaceAll && text.find(find, first + find.size()) != std::string_view::npos) {
      return ambiguous(i, text, find, first);
    }

    std::string out;
    out.reserve(text.size() + put.size());
    std::vector<Piece> next;
    PieceCursor cursor(pieces);
    std::size_t pos = 0;
    for (std::size_t at = first; at != std::string_view::npos;
         at = edit.ReplaceAll ? text.find(find, at + find.size()) : std::string_view::npos) {
      out.append(text.substr(pos, at - pos));
      cursor.copy(pos, at, next);
      out.append(put);
      append(next, Piece{false, 0, put.size()});
      pos = at + find.size();
      ++replacements;
      if (out.size() > maxBytes) break;
    }
    out.append(text.substr(pos));
    if (out.size() > maxBytes) {
      return Error(editName(i) + ": the edited text would pass the read limit of " + std::to_string(maxBytes) +
                   " bytes");
    }
    cursor.copy(pos, text.size(), next);
    current = std::move(out);
    text = current;
    pieces = std::move(next);
  }

  // The gaps between consecutive original pieces, and after the last one, are the changes.
  EditedText result;
  std::size_t oldDone = 0, newDone = 0, at = 0;
  for (const Piece& p : pieces) {
    if (p.original) {
      if (p.from != oldDone || at != newDone) result.changes.push_back({oldDone, p.from, newDone, at});
      oldDone = p.from + p.size;
      newDone = at + p.size;
    }
    at += p.size;
  }
  if (oldDone != original.size() || newDone != at) result.changes.push_back({oldDone, original.size(), newDone, at});
  result.text = std::move(current);
  result.replacements = replacements;
  return result;
}

}  // namespace harborvault::sandbox::text
