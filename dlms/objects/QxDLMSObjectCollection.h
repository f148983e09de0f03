// TQxDLMSObjectCollection: the objects of one meter, owned by the list, with lookups by logical
// and short name, and the object-list cache file.
//
// Object-list file (UTF-8 XML, indented). One element per object, named by its object type;
// plain generic objects (no class of their own) are not written:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <Objects>
//     <QxDLMSRegister>
//       <SN>8</SN>                      short name, only when not 0
//       <LN>1.0.1.8.0.255</LN>
//       <Version>1</Version>           only when not 0
//       <Description>Sum Li Active power+ (QI+QIV) Time integral 1</Description>  only when set
//     </QxDLMSRegister>
//   </Objects>
//
// Loading walks the elements in document order: "Objects" is passed over, a "QxDLMS..." element
// creates an object of that type, SN/LN/Version/Description set the fields of the object created
// last (and are ignored before the first object), anything else is passed over. Scaler and unit
// are deliberately not stored: they are read again before the first value of each register, so
// a meter that changed its scaling never gets values scaled with a stale factor.
//
// A file that is not well-formed XML, larger than kMaxFileSize, with more than kMaxObjects
// objects, or with a field that does not fit (SN not 0..65535, Version not a 32-bit decimal, a
// malformed LN, an unknown "QxDLMS..." name) is refused with std::runtime_error (or
// TQxDLMSException "Invalid Logical Name."); the collection is then left empty.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dlms/objects/QxDLMSObject.h"

namespace dlms {

class TQxDLMSObjectCollection {
public:
    static constexpr std::size_t kMaxFileSize = 64u * 1024u * 1024u;
    static constexpr std::size_t kMaxObjects = 200000;

    TQxDLMSObjectCollection() = default;
    TQxDLMSObjectCollection(const TQxDLMSObjectCollection&) = delete;
    TQxDLMSObjectCollection& operator=(const TQxDLMSObjectCollection&) = delete;

    // Takes ownership; returns the object.
    TQxDLMSObject* Add(std::unique_ptr<TQxDLMSObject> object);
    // Frees the object at position i.
    void Delete(std::size_t i);
    void Clear() { FItems.clear(); }
    std::size_t Count() const { return FItems.size(); }
    bool Empty() const { return FItems.empty(); }
    TQxDLMSObject* operator[](std::size_t i) const { return FItems[i].get(); }
    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

    // First object whose logical name equals the text ignoring case and, when classId is not 0,
    // whose class id equals classId; nullptr if none.
    TQxDLMSObject* FindByLN(uint16_t classId, const std::string& logicalName) const;
    // First object with that short name; nullptr if none.
    TQxDLMSObject* FindBySN(uint16_t shortName) const;
    // "[" + every GetName text joined with ", " + "]".
    std::string ToString() const;

    // Object-list file (see above).
    void Save(const std::string& path) const;
    void Load(const std::string& path);
    std::string SaveToString() const;
    void LoadFromString(const std::string& text);

private:
    void LoadFromDocument(const void* document);

    std::vector<std::unique_ptr<TQxDLMSObject>> FItems;
};

}  // namespace dlms
