#include <windows.h>

#include <optional>
#include <utility>

#include "AELocale.h"
#include "AETextWin32.h"

namespace {

char LocaleChar(LCTYPE type, char fallback) {
  wchar_t buf[8] = {};
  if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, type, buf, 8) >= 2 && buf[0] < 128 && buf[1] == 0)
    return static_cast<char>(buf[0]);
  return fallback;
}

std::string Convert(std::string_view text, UINT from, UINT to) {
  if (text.empty()) return {};
  const int wn = MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(wn), L'\0');
  MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), w.data(), wn);
  const int n = WideCharToMultiByte(to, 0, w.data(), wn, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(to, 0, w.data(), wn, s.data(), n, nullptr, nullptr);
  return s;
}

// Nullopt when a character has no exact counterpart in the ANSI code page. Without
// WC_NO_BEST_FIT_CHARS the conversion quietly picks a near match ("Ł" as "L") and reports
// nothing; the round trip catches whatever the flag and the default-character report
// might still let through.
std::optional<std::string> ExactWideToAnsi(const std::wstring& w) {
  if (w.empty()) return std::string();
  const int wn = static_cast<int>(w.size());
  BOOL usedDefault = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.data(), wn, nullptr, 0, nullptr, &usedDefault);
  if (n <= 0 || usedDefault) return std::nullopt;
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.data(), wn, s.data(), n, nullptr, &usedDefault);
  if (usedDefault) return std::nullopt;
  const int back = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s.data(), n, nullptr, 0);
  std::wstring w2(static_cast<std::size_t>(back > 0 ? back : 0), L'\0');
  if (back <= 0 || MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s.data(), n, w2.data(), back) != back ||
      w2 != w)
    return std::nullopt;
  return s;
}

}  // namespace

char LocaleDecimalSeparator() { return LocaleChar(LOCALE_SDECIMAL, '.'); }
char LocaleTimeSeparator() { return LocaleChar(LOCALE_STIME, ':'); }

std::string AnsiToUtf8(std::string_view ansi) { return Convert(ansi, CP_ACP, CP_UTF8); }
std::string Utf8ToAnsi(std::string_view utf8) { return Convert(utf8, CP_UTF8, CP_ACP); }

std::optional<std::string> ExactAnsi(std::string_view utf8) {
  // Text that is not well-formed UTF-8 has no exact form to keep.
  if (!utf8.empty() &&
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0) <= 0)
    return std::nullopt;
  return ExactWideToAnsi(Utf8ToWide(utf8));
}

std::string AnsiOrMarkedUtf8(std::string_view utf8) {
  if (std::optional<std::string> ansi = ExactAnsi(utf8)) return std::move(*ansi);
  return "\xEF\xBB\xBF" + std::string(utf8);
}
