// vtl: the Ventrel component database and the constants shared by the server libraries.
#pragma once

#include "platform/vtlCore.h"

namespace vtl {

// Identifies a class or an interface for newInstance and the interface query.
struct ClassTagDecl {
    const char* name;
};

// A reference-counted object that answers an interface query. newInstance hands an object out
// without a hold: the first addRef keeps it alive and the last release destroys it.
class VTL_EXPORT Object {
public:
    virtual ~Object();
    // The interface the tag names, or null; the answer carries no hold of its own.
    virtual void* queryInterface(const ClassTagDecl& tag) = 0;
    virtual void addRef() = 0;
    virtual void release() = 0;  // the last release destroys the object
};

// The XML component database as the module holds it: the hold keeps the instance alive.
class VTL_EXPORT iComponentDB {
public:
    static const ClassTagDecl Tag;
    virtual void addRef() = 0;
    virtual void release() = 0;
    // Number of holds on the instance (for the operator and the tests).
    virtual int holdCount() const = 0;

protected:
    virtual ~iComponentDB();
};

// The component database's cache: each new database instance enters its catalogue.
class VTL_EXPORT iComponentDBCache {
public:
    static void ClearCache();  // empties it
    static int entries();      // cached entries held now
};

// Makes an object of the class the tag names (throws vtl::Exception for an unknown tag or a null
// one). COR_XMLComponentDBClassTag makes the component database, whose query answers
// iComponentDB::Tag; Object and iComponentDB share one count of holds.
VTL_EXPORT Object* newInstance(const char* classTag);

VTL_EXPORT extern const char* const COR_XMLComponentDBClassTag;
// Name of the server setting that limits the processors a child uses.
VTL_EXPORT extern const wchar16* const COR_MAXCPUS;
// The error-log file name handed to vcFile::setErrorLogLocation.
VTL_EXPORT extern const wchar16* const COR_ErrorLogFilenameApache;

}  // namespace vtl
