// A reference reading of the XML parser's token rules, for checking the production parser.
//
// reference_xml_parse does what simpleXmlParse does, written as plainly as possible: one byte at
// a time through readChar, one character appended at a time, every rule in the order it is
// stated, no shortcut anywhere. It is slow on purpose and never used outside tests and fuzz
// targets; the production parser must give the same events, texts, line numbers, buffer sizes
// and errors on every input.
//
// It works on a parser made by simpleXmlCreateParser (or re-initialised by
// simpleXmlInitializeParser) and uses the same records, handlers and abort rule.
#pragma once

#include "common/simplexml.h"

// Parses the parser's text like simpleXmlParse: 0 on success, else the error or abort code.
int reference_xml_parse(XmlParser* parser, XmlTagHandler handler);
