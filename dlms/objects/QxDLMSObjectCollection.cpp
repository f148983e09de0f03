/*
 * Owns the objects of one meter in insertion order and finds them by logical or short name. It
 * also writes and reads the XML object-list file with pugixml. Saving builds a document from the
 * items and skips objects that cannot be named back. Loading always clears the list first, checks
 * the size, parses, and fills the list by one pre-order walk. Any failure after clearing leaves
 * the list empty.
 */
#include "dlms/objects/QxDLMSObjectCollection.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <pugixml.hpp>

#include "dlms/QxExceptions.h"
#include "dlms/objects/QxObjectFactory.h"

namespace dlms {

// The returned pointer stays valid until the object is deleted, the list is cleared, or a load
// runs.
TQxDLMSObject* TQxDLMSObjectCollection::Add(std::unique_ptr<TQxDLMSObject> object) {
    FItems.push_back(std::move(object));
    return FItems.back().get();
}

void TQxDLMSObjectCollection::Delete(std::size_t i) {
    // Out-of-range positions throw instead of erasing; the objects after i shift down by one.
    if (i >= FItems.size()) throw std::out_of_range("List index out of bounds.");
    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
}

namespace {

// Folds only ASCII A–Z, which is enough for the digit-and-dot text of logical names.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Strict decimal: optional '-' when allowed, digits only, within [lo, hi].
bool ParseDecimal(const char* text, int64_t lo, int64_t hi, int64_t& out) {
    const std::size_t n = std::strlen(text);
    // Empty text, such as an element with no content, is refused here. Text over 20 characters
    // cannot be an in-range int64 and is refused before parsing.
    if (n == 0 || n > 20) return false;
    const auto r = std::from_chars(text, text + n, out);
    // from_chars must consume every character, so leading spaces, a '+' sign or trailing text all
    // fail. A '-' is parsed, but the lo bound rejects it where negatives are not allowed.
    return r.ec == std::errc() && r.ptr == text + n && out >= lo && out <= hi;
}

}  // namespace

// Returns the first match in insertion order, so an earlier duplicate hides later ones.
TQxDLMSObject* TQxDLMSObjectCollection::FindByLN(uint16_t classId,
                                                 const std::string& logicalName) const {
    // A classId of 0 acts as a wildcard that matches objects of any class.
    for (const auto& o : FItems)
        if ((classId == 0 || o->FObjectType == classId) &&
            EqualsIgnoreCase(o->FLogicalName, logicalName))
            return o.get();
    return nullptr;
}

TQxDLMSObject* TQxDLMSObjectCollection::FindBySN(uint16_t shortName) const {
    for (const auto& o : FItems)
        if (o->FShortName == shortName) return o.get();
    return nullptr;
}

std::string TQxDLMSObjectCollection::ToString() const {
    std::string text = "[";
    for (std::size_t i = 0; i < FItems.size(); ++i) {
        if (i != 0) text += ", ";
        text += FItems[i]->GetName().ToString();
    }
    return text + "]";
}

namespace {

pugi::xml_document BuildDocument(const std::vector<std::unique_ptr<TQxDLMSObject>>& items) {
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto root = doc.append_child("Objects");
    for (const auto& o : items) {
        // Objects whose type has no class of their own are left out of the file.
        if (!HasObjectClass(o->FObjectType)) continue;
        const std::string name = ObjectTypeToString(o->FObjectType);
        // Ids with a class but no name of their own (80..86) cannot be read back by name.
        if (name.rfind("QxDLMS", 0) != 0) continue;
        auto node = root.append_child(name.c_str());
        // Example: an object with short name 0 and version 0 writes only LN, plus Description when
        // that is set.
        if (o->FShortName != 0)
            node.append_child("SN").text().set(std::to_string(o->FShortName).c_str());
        node.append_child("LN").text().set(o->FLogicalName.c_str());
        if (o->FVersion != 0)
            node.append_child("Version").text().set(std::to_string(o->FVersion).c_str());
        if (!o->FDescription.empty())
            node.append_child("Description").text().set(o->FDescription.c_str());
    }
    return doc;
}

}  // namespace

std::string TQxDLMSObjectCollection::SaveToString() const {
    std::ostringstream out;
    // Writes with two-space indentation and UTF-8 encoding, the same format that Save writes to
    // disk.
    BuildDocument(FItems).save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

void TQxDLMSObjectCollection::Save(const std::string& path) const {
    if (!BuildDocument(FItems).save_file(path.c_str(), "  ", pugi::format_default,
                                         pugi::encoding_utf8))
        throw std::runtime_error("Cannot write object list file " + path + ".");
}

void TQxDLMSObjectCollection::Load(const std::string& path) {
    // The list is emptied before the file is even opened, so a missing file also leaves the
    // collection empty.
    FItems.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open object list file " + path + ".");
    // Measures the file by seeking to the end, so an oversized file is refused before any memory
    // is allocated for it.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<uint64_t>(size) > kMaxFileSize)
        throw std::runtime_error("Object list file too large.");
    in.seekg(0, std::ios::beg);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!in.read(text.data(), size)) throw std::runtime_error("Cannot read object list file.");
    LoadFromString(text);
}

void TQxDLMSObjectCollection::LoadFromString(const std::string& text) {
    FItems.clear();
    // Checked again here because text can arrive directly without going through Load.
    if (text.size() > kMaxFileSize) throw std::runtime_error("Object list file too large.");
    pugi::xml_document doc;
    const auto result = doc.load_buffer(text.data(), text.size(), pugi::parse_default,
                                        pugi::encoding_utf8);
    if (!result)
        throw std::runtime_error(std::string("Invalid object list file: ") + result.description());
    // Objects added before a bad field are discarded, so the list is never left half loaded.
    try {
        LoadFromDocument(&doc);
    } catch (...) {
        FItems.clear();
        throw;
    }
}

void TQxDLMSObjectCollection::LoadFromDocument(const void* document) {
    const auto& doc = *static_cast<const pugi::xml_document*>(document);
    TQxDLMSObject* current = nullptr;
    // Iterative pre-order walk: nesting depth of the file costs no stack.
    pugi::xml_node node = doc.first_child();
    // Text nodes are visited too but skipped by the element test. Field elements at any depth
    // after an object element apply to the latest object.
    while (node) {
        if (node.type() == pugi::node_element) {
            const char* name = node.name();
            if (std::strcmp(name, "Objects") == 0) {
                // passed over
            } else if (std::strncmp(name, "QxDLMS", 6) == 0) {
                // Checked before Add, so at most kMaxObjects objects are ever created.
                if (FItems.size() >= kMaxObjects)
                    throw std::runtime_error("Object list file has too many objects.");
                current = Add(CreateObject(ObjectTypeValueOf(name)));
            } else if (current != nullptr) {
                // Field elements before the first object have nothing to set and are ignored.
                const char* value = node.child_value();
                int64_t number = 0;
                if (std::strcmp(name, "SN") == 0) {
                    if (!ParseDecimal(value, 0, 65535, number))
                        throw std::runtime_error("Invalid SN in object list file.");
                    current->FShortName = static_cast<uint16_t>(number);
                } else if (std::strcmp(name, "LN") == 0) {
                    // An empty LN element is accepted and leaves the object with an empty logical
                    // name.
                    if (*value != '\0' && !TQxDLMSObject::IsValidLogicalName(value))
                        throw TQxDLMSException("Invalid Logical Name.");
                    current->FLogicalName = value;
                } else if (std::strcmp(name, "Version") == 0) {
                    if (!ParseDecimal(value, std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max(), number))
                        throw std::runtime_error("Invalid Version in object list file.");
                    current->FVersion = static_cast<int32_t>(number);
                } else if (std::strcmp(name, "Description") == 0) {
                    // Description text is stored as is, with no check.
                    current->FDescription = value;
                }
            }
        }
        // Descends first. Otherwise it climbs through parents until one has a next sibling. Above
        // the top-level element it reaches the document node and then null, which ends the loop.
        if (node.first_child()) {
            node = node.first_child();
        } else {
            while (node && !node.next_sibling()) node = node.parent();
            if (node) node = node.next_sibling();
        }
    }
}

}  // namespace dlms
