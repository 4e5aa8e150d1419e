// The "%q" form of a text: double-quoted, with Go-style escapes, as messages and log values show it.
#pragma once

#include <string>
#include <string_view>

// Appends `text` in double quotes: \" and \\ escaped, \a \b \f \n \r \t \v for those controls,
// \xNN for other controls, DEL and bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for other
// non-printable characters; printable characters (ASCII or not) stay as they are.
void appendQuoted(std::string& out, std::string_view text);
std::string quoteText(std::string_view text);

// The "%q" form of one character: single-quoted, with the same escapes (' escaped instead of ").
std::string quoteChar(char c);
