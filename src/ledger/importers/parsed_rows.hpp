#pragma once
/// The incoming row every importer exchanges, and the compact list of them that one parsed file
/// is kept in.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvanta::ledger {

/// One parsed incoming row. A value: changing a field means making a new record.
struct IncomingTransaction {
    std::string external_id;  ///< import identity, unique in `transactions`
    std::string posted_date;  ///< YYYY-MM-DD
    std::string merchant;
    std::int64_t amount_cents = 0;        ///< never 0; negative is money out of the account
    std::optional<std::string> category;  ///< category name, resolved by the import engine
    std::optional<std::string> account;   ///< account label, resolved by the import engine
    std::string notes;
    std::string raw_description;     ///< the bank's description, kept as evidence
    std::string source = "import";   ///< "{institution key}:{file name}" and the like
    std::string status = "cleared";  ///< pending or cleared
    bool excluded_from_reports = false;
    std::string reporting_kind = "auto";  ///< auto, income, expense, refund, transfer, ...
    std::string review_reason;            ///< non-empty sends the row to the review queue
    std::string native_id;                ///< the institution's own transaction id
    std::string identity_key;             ///< identity before it is scoped to an account

    bool operator==(const IncomingTransaction&) const = default;
};

/*
** The rows of one file in file order, each packed into a few dozen bytes of one store: values
** that rows share (account, source, category, kind, status) are kept once, a date as a number,
** a digest identity as its bytes, and texts that repeat another field of the row (a raw
** description equal to the merchant, an identity key made of the row's own fields) as a mark.
** A row reads back as the IncomingTransaction it was made from, field for field.
*/
class ParsedRows {
public:
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = IncomingTransaction;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = IncomingTransaction;

        const_iterator() = default;
        const_iterator(const ParsedRows* rows, std::size_t at) : rows_(rows), at_(at) {}
        IncomingTransaction operator*() const { return (*rows_)[at_]; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }

    private:
        const ParsedRows* rows_ = nullptr;
        std::size_t at_ = 0;
    };
    using value_type = IncomingTransaction;
    using iterator = const_iterator;

    ParsedRows() = default;
    /// Rows made one by one (a bank feed, a test) packed like a parsed file's.
    ParsedRows(std::initializer_list<IncomingTransaction> rows);
    ParsedRows(const std::vector<IncomingTransaction>& rows);  // NOLINT: a list of rows is rows
    ParsedRows(const ParsedRows& other);
    ParsedRows& operator=(const ParsedRows& other);
    ParsedRows(ParsedRows&&) noexcept = default;
    ParsedRows& operator=(ParsedRows&&) noexcept = default;
    ~ParsedRows() = default;

    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    /// The row at `i` (which must be below size()).
    IncomingTransaction operator[](std::size_t i) const;
    /// The row at `i`; throws std::out_of_range past the end.
    IncomingTransaction at(std::size_t i) const;
    IncomingTransaction front() const { return (*this)[0]; }
    IncomingTransaction back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    void push_back(const IncomingTransaction& row);
    void clear();
    /// Every row as a record of its own.
    operator std::vector<IncomingTransaction>() const;  // NOLINT: rows convert like a list

    bool operator==(const ParsedRows& other) const;

private:
    struct Where {
        std::uint32_t block;
        std::uint32_t offset;
    };
    void put_text(std::string& out, std::string_view text, bool shared);

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_size_ = 0;  ///< the size of the last block
    std::size_t block_left_ = 0;  ///< free bytes at its end
    std::vector<Where> rows_;
    std::vector<std::unique_ptr<std::string>> shared_;
    std::unordered_map<std::string_view, std::uint32_t> shared_index_;
    std::string scratch_;
};

}  // namespace quorvanta::ledger
