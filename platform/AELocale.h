// The user's locale, as the console lines and the INI file use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Decimal separator of the user's locale ('.' or ',' in practice).
char LocaleDecimalSeparator();

// Time separator of the user's locale (':' in practice).
char LocaleTimeSeparator();

// Text in the system's ANSI code page to UTF-8 and back. POSIX has none: text that is
// well-formed UTF-8 stays as it is, any other is read as Windows-1252; UTF-8 is written
// unchanged.
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);

// The ANSI bytes of utf8 when every character has its own in the code page; nullopt when
// one would become a near match ("Ł" as "L") or "?". POSIX: utf8 unchanged.
std::optional<std::string> ExactAnsi(std::string_view utf8);

// The bytes of a text file that readers take in the ANSI code page unless it begins with
// the UTF-8 byte-order mark (the INI file): the ANSI bytes where the text converts
// exactly, otherwise the mark and the UTF-8 text, so that nothing is lost. POSIX: the
// text unchanged, without a mark (its files are UTF-8 anyway).
std::string AnsiOrMarkedUtf8(std::string_view utf8);
