// The two guards every exception of the module passes through: one ends it where the web server
// called in, the other passes it on with one more line naming the operation.
#pragma once

#include <new>

#include "platform/vtlCore.h"
#include "text/BaseString.h"

// Runs body and ends every exception that leaves it, reporting it under context. True when body
// returned normally, false when an exception was ended.
template <typename Body>
bool end_exceptions(const wchar16* context, Body body)
{
    try {
        body();
        return true;
    } catch (vtl::Exception& e) {
        e.appendMessage(W16("%ls: Ventrel exception caught"), context);
        e.clear();
    } catch (const std::bad_alloc&) {
        vtl::Exception e(W16("%ls: Out of memory"), context);
        e.clear();
    } catch (...) {
        vtl::Exception e(W16("%ls: Severe error caught"), context);
        e.clear();
    }
    return false;
}

// Runs body so that every exception leaves it as a core exception that carries one more line naming
// the module and the operation.
template <typename Body>
void pass_exceptions_on(const wchar16* module, const wchar16* operation, Body body)
{
    try {
        body();
    } catch (vtl::Exception& e) {
        e.appendMessage(W16("%ls::%ls: Ventrel exception caught"), module, operation);
        e.passOn();
        throw e;
    } catch (const std::bad_alloc&) {
        throw vtl::Exception(W16("%ls::%ls: Out of memory"), module, operation);
    } catch (...) {
        throw vtl::Exception(W16("%ls::%ls: Severe error caught"), module, operation);
    }
}
