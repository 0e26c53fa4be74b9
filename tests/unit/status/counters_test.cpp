// The counter table on a real anonymous APR shared segment: rows claimed by name from threads of
// several forked processes at once, exact sums and the largest serve time, the bounded number of
// rows, and how an ended exchange counts.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <apr_general.h>
#include <apr_shm.h>
#include <gtest/gtest.h>

#include "status/CounterTable.h"

namespace {

class CounterTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        apr_initialize();
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        ASSERT_EQ(apr_shm_create(&segment_, sizeof(CounterTable), nullptr, pool_), APR_SUCCESS);
        table_ = static_cast<CounterTable*>(apr_shm_baseaddr_get(segment_));
        memset(table_, 0, sizeof(CounterTable));
        counter_table_init(table_);
    }
    void TearDown() override { apr_pool_destroy(pool_); }

    apr_uint64_t field(CounterSlot* slot, CounterField f) { return apr_atomic_read64(&slot->field[f]); }

    apr_pool_t* pool_ = nullptr;
    apr_shm_t* segment_ = nullptr;
    CounterTable* table_ = nullptr;
};

ExchangeFigures figures(bool fault, bool http_error, apr_uint64_t in, apr_uint64_t out, apr_uint64_t micros)
{
    return ExchangeFigures{fault, http_error, in, out, micros};
}

}  // namespace

TEST_F(CounterTableTest, SumsExactlyOverThreadsOfSeveralProcesses)
{
    // Four processes of four threads each; every thread counts 2000 exchanges, spread over three
    // libraries, so that the rows are claimed while others add to them.
    const char* const libraries[] = {"/srv/lib/calculator.so", "/srv/lib/lexicon.so", "/srv/lib/third.so"};
    const int kProcesses = 4, kThreads = 4, kEach = 2000;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kEach; ++i) {
                        const int which = (i + t + p) % 3;
                        // Serve times 1..kEach: the largest is known.
                        counter_add(counter_slot(table_, libraries[which]),
                                    figures(i % 10 == 0, i % 25 == 0, 100, 1000, static_cast<apr_uint64_t>(i + 1)));
                    }
                });
            for (auto& thread : threads)
                thread.join();
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    apr_uint64_t requests = 0, faults = 0, errors = 0, bytes_in = 0, bytes_out = 0, micros = 0, longest = 0;
    int named = 0;
    for (int i = 0; i < kCounterSlots; ++i) {
        CounterSlot* slot = &table_->slot[i];
        if (apr_atomic_read32(&slot->state) != 2)
            continue;
        ++named;
        requests += field(slot, kRequests);
        faults += field(slot, kSoapFaults);
        errors += field(slot, kHttpErrors);
        bytes_in += field(slot, kBytesIn);
        bytes_out += field(slot, kBytesOut);
        micros += field(slot, kServeMicroseconds);
        longest = std::max(longest, field(slot, kServeMaxMicroseconds));
        EXPECT_GT(field(slot, kRequests), 0u) << slot->name;
    }
    EXPECT_EQ(named, 3);  // one row per name, however many raced for it
    const apr_uint64_t total = static_cast<apr_uint64_t>(kProcesses) * kThreads * kEach;
    EXPECT_EQ(requests, total);
    EXPECT_EQ(faults, total / 10);
    EXPECT_EQ(errors, total / 25);
    EXPECT_EQ(bytes_in, total * 100);
    EXPECT_EQ(bytes_out, total * 1000);
    EXPECT_EQ(micros, static_cast<apr_uint64_t>(kProcesses) * kThreads * (kEach * (kEach + 1) / 2));
    EXPECT_EQ(longest, static_cast<apr_uint64_t>(kEach));
    EXPECT_EQ(field(&table_->others, kRequests), 0u);
    for (const char* library : libraries)
        EXPECT_STREQ(counter_slot(table_, library)->name, library);
}

TEST_F(CounterTableTest, LibrariesBeyondTheSlotsShareTheOthersRow)
{
    for (int i = 0; i < kCounterSlots; ++i) {
        std::string name = "/lib/service" + std::to_string(i) + ".so";
        CounterSlot* slot = counter_slot(table_, name.c_str());
        ASSERT_EQ(slot, &table_->slot[i]);
        counter_add(slot, figures(false, false, 1, 1, 1));
    }
    CounterSlot* beyond = counter_slot(table_, "/lib/one-too-many.so");
    EXPECT_EQ(beyond, &table_->others);
    EXPECT_EQ(counter_slot(table_, std::string(sizeof(CounterSlot::name), 'x').c_str()), &table_->others);
    // A name that just fits gets a row of its own, when one is free (here: none is).
    EXPECT_EQ(counter_slot(table_, "/lib/service63.so"), &table_->slot[63]);
    counter_add(beyond, figures(true, false, 5, 7, 9));
    EXPECT_EQ(field(&table_->others, kRequests), 1u);
    EXPECT_EQ(field(&table_->others, kSoapFaults), 1u);
    EXPECT_EQ(field(&table_->others, kServeMaxMicroseconds), 9u);
}

TEST_F(CounterTableTest, APathThatFillsTheNameFieldExactlyIsItsOwnRow)
{
    const std::string longest(sizeof(CounterSlot::name) - 1, 'p');
    CounterSlot* slot = counter_slot(table_, longest.c_str());
    ASSERT_EQ(slot, &table_->slot[0]);
    EXPECT_EQ(std::string(slot->name), longest);
}

TEST(ExchangeClass, FaultsAndHttpErrors)
{
    struct Case {
        int status, soap_error;
        bool served, fault, http_error;
        bool ended_by_bound = false;
    } cases[] = {
        {200, 0, true, false, false},        // an answer
        {500, 12, true, true, false},        // SOAP_FAULT from the service: a SOAP fault
        {500, 4, true, true, false},         // gSOAP's own error (a bad envelope): answered with a fault
        {401, 401, true, false, true},       // a service's HTTP status
        {500, 500, true, false, true},       // an HTTP 500 the service chose is not a SOAP fault
        {413, -1, true, false, true},        // a body too large, cut off under gSOAP
        {400, 0, false, false, true},        // no body: answered before soap_serve
        {500, 0, false, false, true},        // a failure caught by the handler guard
        {200, 12, true, false, false},       // a gSOAP error whose answer was already out as 200
        {500, -1, true, true, false, true},  // the module's fault after a bound ended the exchange
        {200, 0, true, true, false, true},   // a bound ended it with part of the answer out
    };
    for (const auto& c : cases) {
        ExchangeFigures f = classify_exchange(c.status, c.soap_error, c.served, c.ended_by_bound, 3, 4, 5);
        EXPECT_EQ(f.soap_fault, c.fault) << c.status << " " << c.soap_error;
        EXPECT_EQ(f.http_error, c.http_error) << c.status << " " << c.soap_error;
        EXPECT_EQ(f.bytes_in, 3u);
        EXPECT_EQ(f.bytes_out, 4u);
        EXPECT_EQ(f.serve_microseconds, 5u);
    }
}

TEST_F(CounterTableTest, OperationRowsAreClaimedOnlyWhenAnsweredAndBounded)
{
    CounterSlot* slot = counter_slot(table_, "/srv/lib/calculator.so");
    // Not answered: no row of its own, however often, and no row is taken by it.
    EXPECT_EQ(operation_row(slot, "made1", false), &slot->other_operations);
    EXPECT_EQ(operation_row(slot, nullptr, true), &slot->other_operations);
    EXPECT_EQ(operation_row(slot, "", true), &slot->other_operations);
    OperationRow* add = operation_row(slot, "add", true);
    ASSERT_NE(add, &slot->other_operations);
    EXPECT_STREQ(add->name, "add");
    // Once it has a row, the operation's faults (not answered) count there too.
    EXPECT_EQ(operation_row(slot, "add", false), add);
    operation_add(operation_row(slot, "add", false), true, 5);
    operation_add(add, false, 7);
    EXPECT_EQ(apr_atomic_read64(&add->field[kOperationRequests]), 2u);
    EXPECT_EQ(apr_atomic_read64(&add->field[kOperationFaults]), 1u);
    EXPECT_EQ(apr_atomic_read64(&add->field[kOperationMicroseconds]), 12u);
    // At most kOperationRows names; the rest share the other row. A name too long for a row does too.
    for (int i = 1; i < kOperationRows; ++i)
        EXPECT_NE(operation_row(slot, ("op" + std::to_string(i)).c_str(), true), &slot->other_operations) << i;
    EXPECT_EQ(operation_row(slot, "one-too-many", true), &slot->other_operations);
    EXPECT_EQ(operation_row(slot, std::string(70, 'x').c_str(), true), &slot->other_operations);
    EXPECT_EQ(operation_row(slot, "op3", false)->name, std::string("op3"));
    // Another library's rows are its own.
    EXPECT_NE(operation_row(counter_slot(table_, "/srv/lib/lexicon.so"), "add", true), add);
}
