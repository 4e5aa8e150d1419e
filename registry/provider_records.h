// Typed views of the Corvane Registry's provider answers, one record per kind of answer, fields in
// the order of the registry's documents. Decode any of them with json::decodeRecord<T>(body); those
// marked json::viewsDocument (their text fields view the parsed answer) with json::decodeParsed<T>.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/decode.h"
#include "json/time.h"
#include "json/value.h"
#include "registry/record_fields.h"

namespace registry {

// Shared by several v2 records: a change here reaches the listing, the version lookup and the
// document records alike.
struct Links {
  std::string self;
};

// ---- v2 provider listing: providers?filter[tier]=%s

struct ProviderAttributes {
  // Used both by the tier listing (ProviderData) and by the lookup with versions
  // (ProviderVersionListData), so a field added for one is bound for the other.
  std::string alias;
  std::string description;
  int64_t downloads = 0;
  bool featured = false;
  std::string fullName;
  std::string logoUrl;
  std::string name;
  std::string namespace_;
  std::string ownerName;
  bool robotsNoindex = false;
  std::string source;
  std::string tier;
  bool unlisted = false;
  std::string warning;
};

struct ProviderData {
  std::string type;
  std::string id;
  ProviderAttributes attributes;
  Links links;
};

struct ProviderListLinks {
  std::string first;
  std::string last;
  std::string next;
  // Not a string like its three neighbours: json::Value leaves the type open, so test what it
  // holds before reading it as a link. Pagination::prevPage follows the same pattern.
  json::Value prev;
};

struct Pagination {
  int32_t pageSize = 0;
  int32_t currentPage = 0;
  int32_t nextPage = 0;
  json::Value prevPage;
  int32_t totalPages = 0;
  int32_t totalCount = 0;
};

struct ProviderListMeta {
  Pagination pagination;
};

struct ProviderList {
  std::vector<ProviderData> data;
  ProviderListLinks links;
  ProviderListMeta meta;
};

// ---- v2 provider lookup with versions: providers/%s/%s?include=provider-versions

struct RelatedLinks {
  std::string related;
};

struct ProviderVersionRef {
  std::string id;
  std::string type;
};

// Holds references, an id and a type per version, without the version number. The numbers stand in
// ProviderVersionList::included.
struct ProviderVersionsRelationship {
  std::vector<ProviderVersionRef> data;
  RelatedLinks links;
};

struct ProviderRelationships {
  ProviderVersionsRelationship providerVersions;
};

// Like ProviderData with relationships added; the lookup answers with one such object where the
// listing answers with a vector.
struct ProviderVersionListData {
  std::string type;
  std::string id;
  ProviderAttributes attributes;
  ProviderRelationships relationships;
  Links links;
};

struct ProviderVersionAttributes {
  std::string description;
  int64_t downloads = 0;
  json::Time publishedAt;
  std::string tag;
  // getProviderVersionID compares this text exactly with the version it is asked for.
  std::string version;
};

struct ProviderVersionIncluded {
  std::string type;
  // The ID that getProviderVersionID returns and that the provider-docs queries filter on.
  std::string id;
  ProviderVersionAttributes attributes;
  Links links;
};

// data is the provider itself and included its versions; finding a version's ID means walking
// included, not data.relationships.
struct ProviderVersionList {
  ProviderVersionListData data;
  std::vector<ProviderVersionIncluded> included;
};

// ---- v1 provider lookup: providers/%s/%s (the latest version)

struct ProviderVersionLatest {
  // One answer feeds two calls: getLatestProviderVersion takes version, getProviderVersions takes
  // versions.
  std::string id;
  std::string owner;
  std::string namespace_;
  std::string name;
  std::string alias;
  std::string version;
  std::string tag;
  std::string description;
  std::string source;
  json::Time publishedAt;
  int64_t downloads = 0;
  std::string tier;
  std::string logoUrl;
  std::vector<std::string> versions;
};

// ---- v1 provider version with its document index: providers/%s/%s/%s

// Views of the parsed index (json::Parsed): a large provider lists thousands of these, and copying
// their text cost more than parsing it.
struct ProviderDoc {
  std::string_view id;
  std::string_view title;
  std::string_view path;
  std::string_view slug;
  std::string_view category;
  std::string_view subcategory;
  std::string_view language;
};

// Its own text fields are std::string, but docs holds views, so the record must be decoded with
// json::decodeParsed and kept together with its parse.
struct ProviderDocs {
  std::string id;
  std::string owner;
  std::string namespace_;
  std::string name;
  std::string alias;
  std::string version;
  std::string tag;
  std::string description;
  std::string source;
  std::string publishedAt;  // a plain string here, not checked as a time
  int64_t downloads = 0;
  std::string tier;
  std::string logoUrl;
  std::vector<std::string> versions;
  std::vector<ProviderDoc> docs;
};

// ---- v2 provider documents

struct ProviderDocAttributes {
  std::string category;
  std::string language;
  std::string path;
  std::string slug;
  // The type is left open here, so a reader must check for a string before using it as one.
  json::Value subcategory;
  std::string title;
  bool truncated = false;
};

// An entry of a document listing: it describes the document but has no content field. The text
// comes from a second request by id, as getProviderOverviewDocs does.
struct ProviderDocData {
  std::string type;
  std::string id;
  ProviderDocAttributes attributes;
  Links links;
};

// provider-docs?filter[provider-version]=%s&filter[category]=overview&filter[slug]=index
struct ProviderOverviewStruct {
  // getProviderOverviewDocs reads the IDs from data and joins the documents' contents in this
  // order.
  std::vector<ProviderDocData> data;
};

// One page of a paged v2 listing.
template <class Element>
struct Page {
  // A record used as Element needs a json::Fields binding of its own.
  std::vector<Element> data;
};

// provider-docs/%s
struct ProviderResourceAttributes {
  std::string category;
  // The document text itself, moved out by getProviderResourceDocs.
  std::string content;
  std::string language;
  std::string path;
  std::string slug;
  std::string subcategory;  // a string here, unlike ProviderDocAttributes
  std::string title;
  bool truncated = false;
};

struct ProviderResourceData {
  std::string type;
  std::string id;
  ProviderResourceAttributes attributes;
  Links links;
};

// data is a single object here, where ProviderOverviewStruct and Page have a vector under the same
// key.
struct ProviderResourceDetails {
  ProviderResourceData data;
};

}  // namespace registry

// ---- Field bindings: each record's JSON keys, stated once.

#define F(key, member) json::field(key, &R::member)

// F needs the alias R, which REGISTRY_FIELDS declares inside the specialisation it opens.
REGISTRY_FIELDS(Links, F("self", self));
// The v2 records spell their keys with hyphens (full-name, logo-url), the v1 records with
// underscores (logo_url). Keep a new binding in the style of its own API version, or the key will
// not match.
REGISTRY_FIELDS(ProviderAttributes, F("alias", alias), F("description", description),
                F("downloads", downloads), F("featured", featured), F("full-name", fullName),
                F("logo-url", logoUrl), F("name", name), F("namespace", namespace_),
                F("owner-name", ownerName), F("robots-noindex", robotsNoindex), F("source", source),
                F("tier", tier), F("unlisted", unlisted), F("warning", warning));
REGISTRY_FIELDS(ProviderData, F("type", type), F("id", id), F("attributes", attributes), F("links", links));
REGISTRY_FIELDS(ProviderListLinks, F("first", first), F("last", last), F("next", next), F("prev", prev));
REGISTRY_FIELDS(Pagination, F("page-size", pageSize), F("current-page", currentPage),
                F("next-page", nextPage), F("prev-page", prevPage), F("total-pages", totalPages),
                F("total-count", totalCount));
REGISTRY_FIELDS(ProviderListMeta, F("pagination", pagination));
REGISTRY_FIELDS(ProviderList, F("data", data), F("links", links), F("meta", meta));

REGISTRY_FIELDS(RelatedLinks, F("related", related));
REGISTRY_FIELDS(ProviderVersionRef, F("id", id), F("type", type));
REGISTRY_FIELDS(ProviderVersionsRelationship, F("data", data), F("links", links));
REGISTRY_FIELDS(ProviderRelationships, F("provider-versions", providerVersions));
REGISTRY_FIELDS(ProviderVersionListData, F("type", type), F("id", id), F("attributes", attributes),
                F("relationships", relationships), F("links", links));
REGISTRY_FIELDS(ProviderVersionAttributes, F("description", description), F("downloads", downloads),
                F("published-at", publishedAt), F("tag", tag), F("version", version));
REGISTRY_FIELDS(ProviderVersionIncluded, F("type", type), F("id", id), F("attributes", attributes),
                F("links", links));
REGISTRY_FIELDS(ProviderVersionList, F("data", data), F("included", included));

REGISTRY_FIELDS(ProviderVersionLatest, F("id", id), F("owner", owner), F("namespace", namespace_),
                F("name", name), F("alias", alias), F("version", version), F("tag", tag),
                F("description", description), F("source", source), F("published_at", publishedAt),
                F("downloads", downloads), F("tier", tier), F("logo_url", logoUrl), F("versions", versions));

REGISTRY_FIELDS(ProviderDoc, F("id", id), F("title", title), F("path", path), F("slug", slug),
                F("category", category), F("subcategory", subcategory), F("language", language));
template <>
inline constexpr bool json::viewsDocument<registry::ProviderDoc> = true;
// Marked although its own strings are not views, because docs contains ProviderDoc entries that
// are.
template <>
inline constexpr bool json::viewsDocument<registry::ProviderDocs> = true;
// published_at goes to a std::string here and to a json::Time in ProviderVersionLatest, though the
// key is the same.
REGISTRY_FIELDS(ProviderDocs, F("id", id), F("owner", owner), F("namespace", namespace_), F("name", name),
                F("alias", alias), F("version", version), F("tag", tag), F("description", description),
                F("source", source), F("published_at", publishedAt), F("downloads", downloads),
                F("tier", tier), F("logo_url", logoUrl), F("versions", versions), F("docs", docs));

REGISTRY_FIELDS(ProviderDocAttributes, F("category", category), F("language", language), F("path", path),
                F("slug", slug), F("subcategory", subcategory), F("title", title), F("truncated", truncated));
REGISTRY_FIELDS(ProviderDocData, F("type", type), F("id", id), F("attributes", attributes),
                F("links", links));
REGISTRY_FIELDS(ProviderOverviewStruct, F("data", data));

// The key subcategory binds a std::string here and a json::Value in ProviderDocAttributes, so the
// two records cannot share one attributes type.
REGISTRY_FIELDS(ProviderResourceAttributes, F("category", category), F("content", content),
                F("language", language), F("path", path), F("slug", slug), F("subcategory", subcategory),
                F("title", title), F("truncated", truncated));
REGISTRY_FIELDS(ProviderResourceData, F("type", type), F("id", id), F("attributes", attributes),
                F("links", links));
REGISTRY_FIELDS(ProviderResourceDetails, F("data", data));

// Written out by hand because REGISTRY_FIELDS makes a full specialisation for one named type and
// cannot carry the template parameter Element.
template <class Element>
struct json::Fields<registry::Page<Element>> {
  // The same for every Element, so the name does not tell which kind of page was decoded.
  static constexpr std::string_view name = "Page";
  // The member pointer is spelled out because this struct defines no R for F to use.
  static constexpr auto list = std::make_tuple(json::field("data", &registry::Page<Element>::data));
};

#undef F
