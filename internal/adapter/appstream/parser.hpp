// Streaming AppStream XML reader (expat; gzip through zlib). Never holds the document.
#pragma once

#include <functional>
#include <istream>
#include <string>

#include "internal/adapter/appstream/component.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/gzip/gzip.hpp"
#include "internal/platform/log.hpp"

namespace vendaro::appstream {

using platform::gzip::ByteReader;

// A catalogue (root "components") or a metainfo file (root "component"); gzip when the path
// ends in ".gz". Errors: "open %s: %w", "gunzip %s: %w", "decode appstream xml: %w".
platform::Result<components> ParseFile(const std::string& path);
// The same for an XML byte stream: "decode appstream xml: %w".
platform::Result<components> Parse(std::istream& in);

// Receives each component, in document order, as soon as its end tag is read.
using ComponentSink = std::function<void(Component&&)>;

// As ParseFile and Parse, handing components to sink instead of collecting them; the result
// holds the root's name and origin only. After an error, components already handed over
// belong to a document that failed as a whole. With chosen_for, every translated list
// keeps only the entry pickLocalizedText chooses for those locales; the others are not
// even stored.
//
// A component is bounded as a whole (its texts, attributes and list items) and each of its
// lists in length; what passes a bound is dropped and a warning naming the component goes
// to logger (null: the default logger). A document of more than 256 MiB of XML or 100,000
// components fails as a whole.
platform::Result<components> ParseFileEach(const std::string& path, const ComponentSink& sink,
                                           const Locales* chosen_for = nullptr,
                                           platform::Logger* logger = nullptr);
platform::Result<components> ParseEach(ByteReader& in, const ComponentSink& sink,
                                       const Locales* chosen_for = nullptr,
                                       platform::Logger* logger = nullptr);

}  // namespace vendaro::appstream
