#pragma once
// The engine's own run-time type information: a record {name, FNV-1a hash of
// the name, parent}. "Is a" walks the parent chain comparing hashes only.
//
// Each identified class has exactly one record, built once by a guarded
// function-local static; the getter builds the parent's record first:
//
//   class Foo : public IService {
//   public:
//       KELVO_DECLARE_TYPE();
//   };
//   KELVO_DEFINE_TYPE(Foo, "Foo", IService::typeRecord());   // in foo.cpp

#include "engine/core/types.h"

namespace kelvo {

class TypeRecord {
public:
    TypeRecord() = default;
    TypeRecord(const char* name, const TypeRecord* parent) { init(name, parent); }

    // Stores name and parent and computes the hash of name.
    void init(const char* name, const TypeRecord* parent);

    const char* name() const { return m_name; }
    u32 hash() const { return m_hash; }
    const TypeRecord* parent() const { return m_parent; }

    // True when record or one of its ancestors has target's hash; false for a
    // null target or a null record.
    static bool isA(const TypeRecord* record, const TypeRecord* target);

    TypeRecord(const TypeRecord&) = delete;
    TypeRecord& operator=(const TypeRecord&) = delete;

private:
    const char* m_name = nullptr;
    u32 m_hash = 0;
    const TypeRecord* m_parent = nullptr;
};

} // namespace kelvo

// In a class body (the class derives from one with a virtual getType()).
#define KELVO_DECLARE_TYPE()                                   \
    static const ::kelvo::TypeRecord* typeRecord();            \
    const ::kelvo::TypeRecord* getType() const override { return typeRecord(); }

// In one source file: defines Class::typeRecord(). parentRecord is an
// expression such as Base::typeRecord(), or nullptr for a root.
#define KELVO_DEFINE_TYPE(Class, typeName, parentRecord)                 \
    const ::kelvo::TypeRecord* Class::typeRecord() {                     \
        static const ::kelvo::TypeRecord s_record(typeName, parentRecord); \
        return &s_record;                                                \
    }
