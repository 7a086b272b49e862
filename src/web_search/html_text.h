#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zedevared_uzo::web_search {

// Small text functions over HTML as a string, without a parser: the markup
// from remote servers is never trusted to be well formed. Tag names are
// given in lower-case ASCII and matched without regard to ASCII case. Every
// function runs in time linear in its input.

// The html without every element of that tag name, from its opening "<tag"
// up to the first "</tag>" behind it. An unclosed element stays with all
// that follows it.
std::string remove_elements(std::string_view html, std::string_view tag);

// The inner HTML of the first element of that tag name (a slice of html), or
// nothing when its opening has no ">" or no closing tag behind it.
std::optional<std::string_view> find_element(std::string_view html, std::string_view tag);

// The plain text of an HTML fragment on one line: tags dropped (each ">"
// leaves a space), references decoded, white space collapsed, and no space
// before . , ; : ! ? ) ] }.
std::string html_to_text(std::string_view html);

// Replaces &amp; &lt; &gt; &quot; &apos; &#39; &nbsp; (as a plain space) and
// decimal or hexadecimal references to Unicode scalar values; anything else
// stays as written. A single pass: output is never decoded again.
std::string decode_entities(std::string_view text);

}  // namespace zedevared_uzo::web_search
