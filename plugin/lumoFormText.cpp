/*
 * Turns the text form of a form into the same TFormObject tree that ReadForm builds from a binary
 * resource. TParser is a recursive-descent parser over one string with a single cursor P. Object
 * reads a header, then a mix of properties and nested components up to "end". Value handles each
 * value syntax and recurses for lists and collections. ParseFormText parses one root object and
 * then calls End to reject any trailing text; errors throw EFormTextError with a 1-based line
 * number.
 */
#include "plugin/lumoFormText.h"

#include <cctype>
#include <cstdlib>

#include "platform/CodePage.h"

namespace lumo {
namespace {

// Code points of 0x10000 and above become a surrogate pair first. For example, 0x1F600 gives
// 0xD83D 0xDE00, which plat::Utf16ToUtf8 then encodes.
std::string CodePointToUtf8(uint32_t c) {
    std::u16string u;
    if (c < 0x10000) {
        u += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        u += static_cast<char16_t>(0xD800 + ((c >> 10) & 0x3FF));
        u += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
    return plat::Utf16ToUtf8(u);
}

// Names start with a letter or '_'; later characters may also be digits or '.', so "Items.Strings"
// reads as one name.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// Keeps a reference to the text, so the parser must not outlive the string passed to it.
class TParser {
public:
    explicit TParser(const std::string& t) : T(t) {}

    // Nesting beyond 64 components fails instead of exhausting the stack. The keyword sets Flags:
    // 1 for inherited, 4 for inline, 0 for object; ChildPos stays 0.
    TFormObject Object(int depth) {
        if (depth > 64) Fail("components nested too deeply");
        TFormObject o;
        std::string kw = Ident();
        if (plat::SameText(kw, "inherited"))
            o.Flags = 1;
        else if (plat::SameText(kw, "inline"))
            o.Flags = 4;
        else if (!plat::SameText(kw, "object"))
            Fail("\"object\" expected");
        o.Name = Ident();
        Expect(':');
        o.ClassName = Ident();
        for (;;) {
            SkipBlanks();
            // The position is saved so that a child's keyword can be given back and read again by
            // the recursive Object call, which expects to see it.
            size_t save = P;
            std::string word = Ident();
            if (plat::SameText(word, "end")) break;
            if (plat::SameText(word, "object") || plat::SameText(word, "inherited") || plat::SameText(word, "inline")) {
                P = save;
                o.Children.push_back(Object(depth + 1));
                continue;
            }
            // Any other word is a property name. Its value is parsed one level deeper, so property
            // values share the 64-level limit with components.
            Expect('=');
            o.Props.push_back({word, Value(depth + 1)});
        }
        return o;
    }

    // Called after the root object; only blanks and // comments may follow its final "end".
    void End() {
        SkipBlanks();
        if (P != T.size()) Fail("text after the last \"end\"");
    }

private:
    [[noreturn]] void Fail(const std::string& what) {
        int line = 1;
        for (size_t i = 0; i < P && i < T.size(); ++i) line += T[i] == '\n';
        throw EFormTextError("line " + std::to_string(line) + ": " + what);
    }

    // Skips whitespace and // comments up to the end of their line; Peek, Ident and Expect all
    // start with it.
    void SkipBlanks() {
        while (P < T.size()) {
            if (std::isspace(static_cast<unsigned char>(T[P]))) {
                ++P;
            } else if (T.compare(P, 2, "//") == 0) {
                while (P < T.size() && T[P] != '\n') ++P;
            } else {
                break;
            }
        }
    }

    char Peek() {
        SkipBlanks();
        return P < T.size() ? T[P] : '\0';
    }

    void Expect(char c) {
        if (Peek() != c) Fail(std::string("\"") + c + "\" expected");
        ++P;
    }

    // Fails at the end of the text, so loops that call Ident cannot run past it.
    std::string Ident() {
        SkipBlanks();
        if (P >= T.size() || !IsIdentStart(T[P])) Fail("name expected");
        size_t b = P;
        while (P < T.size() && IsIdentChar(T[P])) ++P;
        return T.substr(b, P - b);
    }

    // One string: quoted pieces and #nnn characters, joined by '+'.
    std::string StringValue() {
        std::string out;
        for (;;) {
            char c = Peek();
            if (c == '\'') {
                ++P;
                for (;;) {
                    if (P >= T.size() || T[P] == '\n') Fail("unterminated string");
                    if (T[P] == '\'') {
                        // A doubled quote inside a string stands for one quote: 'It''s' yields
                        // It's. A quote followed by anything else ends the piece.
                        if (P + 1 < T.size() && T[P + 1] == '\'') {
                            out += '\'';
                            P += 2;
                            continue;
                        }
                        ++P;
                        break;
                    }
                    out += T[P++];
                }
            } else if (c == '#') {
                ++P;
                size_t b = P;
                while (P < T.size() && std::isdigit(static_cast<unsigned char>(T[P]))) ++P;
                // Needs one to seven decimal digits; the number is the code point, so #13 appends
                // CR and 'a'#13'b' gives "a\rb".
                if (b == P || P - b > 7) Fail("character code expected after #");
                out += CodePointToUtf8(static_cast<uint32_t>(std::strtoul(T.substr(b, P - b).c_str(), nullptr, 10)));
            } else {
                break;
            }
            // Pieces follow each other directly ('a'#13'b') or are joined with '+'; a piece after blanks
            // is the next value (the next item of a list).
            if (P < T.size() && (T[P] == '\'' || T[P] == '#')) continue;
            // Only a '+' after optional blanks joins the next piece, and it must be followed by a
            // quote or '#'.
            if (Peek() != '+') break;
            ++P;
            char after = Peek();
            if (after != '\'' && after != '#') Fail("string expected after +");
        }
        return out;
    }

    TFormValue Value(int depth) {
        if (depth > 64) Fail("values nested too deeply");
        char c = Peek();
        if (c == '\'' || c == '#') return TFormValue::String(StringValue());
        // A sign or digit starts a number; it is a float if a '.', 'e' or 'E' appears. So "-5" is
        // Integer(-5), "1.5" and "1e3" are floats, and a lone sign fails.
        if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) {
            size_t b = P;
            if (c == '-' || c == '+') ++P;
            bool real = false;
            // '-' or '+' is taken inside a number only right after an exponent letter, so "1e-3"
            // stays one number.
            while (P < T.size() && (std::isdigit(static_cast<unsigned char>(T[P])) || T[P] == '.' || T[P] == 'e' ||
                                    T[P] == 'E' || ((T[P] == '-' || T[P] == '+') && (T[P - 1] == 'e' || T[P - 1] == 'E')))) {
                real |= T[P] == '.' || T[P] == 'e' || T[P] == 'E';
                ++P;
            }
            std::string num = T.substr(b, P - b);
            char* end = nullptr;
            if (real) {
                double d = std::strtod(num.c_str(), &end);
                if (*end) Fail("bad number " + num);
                return TFormValue::Float(d);
            }
            long long v = std::strtoll(num.c_str(), &end, 10);
            // strtoll must use the whole text; a lone sign is rejected explicitly.
            if (*end || num == "-" || num == "+") Fail("bad number " + num);
            return TFormValue::Integer(v);
        }
        if (c == '(') {
            ++P;
            std::vector<TFormValue> items;
            // Peek gives '\0' at the end of the text, which the position check then reports as an
            // unterminated list.
            while (Peek() != ')') {
                if (P >= T.size()) Fail("unterminated list");
                items.push_back(Value(depth + 1));
            }
            ++P;
            return TFormValue::List(std::move(items));
        }
        if (c == '[') {
            ++P;
            TFormValue v;
            v.Kind = TFormValue::kSet;
            v.Type = vaSet;
            // Set members are names separated by commas; an empty "[]" gives a set with no items.
            while (Peek() != ']') {
                v.SetItems.push_back(Ident());
                if (Peek() == ',') ++P;
                else if (Peek() != ']') Fail("\",\" or \"]\" expected");
            }
            ++P;
            return v;
        }
        if (c == '<') {
            ++P;
            TFormValue v;
            v.Kind = TFormValue::kCollection;
            v.Type = vaCollection;
            while (Peek() != '>') {
                // Each collection item is "item", then name = value pairs up to "end". No order
                // value is read, so HasIndex stays false.
                if (!plat::SameText(Ident(), "item")) Fail("\"item\" expected");
                TFormCollectionItem item;
                for (;;) {
                    std::string word = Ident();
                    if (plat::SameText(word, "end")) break;
                    Expect('=');
                    item.Props.push_back({word, Value(depth + 1)});
                }
                v.Collection.push_back(std::move(item));
            }
            ++P;
            return v;
        }
        if (c == '{') {
            ++P;
            std::string bytes, digits;
            // Digits are paired into bytes. Because Peek skips blanks and comments between digits,
            // "{0A 0B}" gives the same two bytes as "{0A0B}".
            while (Peek() != '}') {
                if (P >= T.size()) Fail("unterminated binary value");
                char h = T[P++];
                if (!std::isxdigit(static_cast<unsigned char>(h))) Fail("hexadecimal digit expected");
                digits += h;
                if (digits.size() == 2) {
                    bytes += static_cast<char>(std::strtoul(digits.c_str(), nullptr, 16));
                    digits.clear();
                }
            }
            ++P;
            if (!digits.empty()) Fail("odd number of hexadecimal digits");
            TFormValue v;
            v.Kind = TFormValue::kBinary;
            v.Type = vaBinary;
            v.Text = bytes;
            return v;
        }
        // Any other value must be a name; True, False and nil (matched with plat::SameText) become
        // their own kinds, and everything else becomes an identifier.
        std::string word = Ident();
        if (plat::SameText(word, "True")) return TFormValue::Boolean(true);
        if (plat::SameText(word, "False")) return TFormValue::Boolean(false);
        if (plat::SameText(word, "nil")) {
            TFormValue v;
            v.Kind = TFormValue::kNil;
            v.Type = vaNil;
            return v;
        }
        return TFormValue::Ident(word);
    }

    const std::string& T;
    size_t P = 0;
};

}  // namespace

// Parses exactly one root object; the text after its "end" must be empty apart from blanks and
// comments.
TFormObject ParseFormText(const std::string& text) {
    TParser p(text);
    TFormObject o = p.Object(0);
    p.End();
    return o;
}

}  // namespace lumo
