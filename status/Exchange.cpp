// The note of a SOAP exchange, kept in the request pool until the request ends.
#include "status/Exchange.h"

#include <time.h>

#include "soap/ContextBlock.h"
#include "status/CounterTable.h"

namespace {

const char kNoteKey[] = "apache2gsoap:exchange";

ExchangeNote* note_of(request_rec* r, bool create)
{
    void* data = nullptr;
    apr_pool_userdata_get(&data, kNoteKey, r->pool);
    if (data == nullptr && create) {
        data = apr_pcalloc(r->pool, sizeof(ExchangeNote));
        apr_pool_userdata_setn(data, kNoteKey, nullptr, r->pool);
    }
    return static_cast<ExchangeNote*>(data);
}

}  // namespace

void count_soap_exchange(request_rec* r)
{
    if (counter_table() != nullptr)
        note_of(r, true);
}

void timed_soap_serve(request_rec* r, ServiceSlot serve, SoapContextBlock* context)
{
    // The monotonic clock: a change of the wall clock must not show as a long or negative serve.
    struct timespec started, ended;
    clock_gettime(CLOCK_MONOTONIC, &started);
    serve(context);
    clock_gettime(CLOCK_MONOTONIC, &ended);
    if (counter_table() == nullptr)
        return;
    const long long spent = (ended.tv_sec - started.tv_sec) * 1000000LL + (ended.tv_nsec - started.tv_nsec) / 1000;
    ExchangeNote* note = note_of(r, true);
    note->served = true;
    note->soap_error = soap_tail(&context->soap)->error;
    note->serve_microseconds = spent > 0 ? static_cast<apr_uint64_t>(spent) : 0;
}

const ExchangeNote* exchange_note(request_rec* r)
{
    return note_of(r, false);
}
