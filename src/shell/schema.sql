-- The profile database. Every statement is "if not exists" so that an existing profile keeps its
-- tables as they are; init_db adds the columns older profiles lack, and creates the four indexes
-- whose columns an older profile only gains through those additions.
--
-- Conventions: money columns (*_cents) are whole cents; basis points are hundredths of a percent;
-- *_milli are thousandths; dates are YYYY-MM-DD text and months YYYY-MM text; timestamps are
-- SQLite's CURRENT_TIMESTAMP text in UTC. NOCASE folds ASCII letters only.
PRAGMA foreign_keys = ON;

-------------------------------------------------------------------------------------------------
-- Ledger
-------------------------------------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS accounts (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL COLLATE NOCASE UNIQUE,
    -- cash, checking, credit card, retirement, ... (the accounts module lists them)
    kind TEXT NOT NULL DEFAULT 'other',
    -- institution key or free name
    institution TEXT NOT NULL DEFAULT '',
    -- whether balances count as assets or as debts
    balance_side TEXT NOT NULL DEFAULT 'asset' CHECK (balance_side IN ('asset', 'liability')),
    include_in_position INTEGER NOT NULL DEFAULT 0 CHECK (include_in_position IN (0, 1)),
    include_in_retirement INTEGER NOT NULL DEFAULT 0 CHECK (include_in_retirement IN (0, 1)),
    -- 1 while statement reconciliation is tracked for the account
    reconciliation_enabled INTEGER NOT NULL DEFAULT 0 CHECK (reconciliation_enabled IN (0, 1)),
    -- first date reconciliation covers
    reconciliation_start_date TEXT
        CHECK (reconciliation_start_date IS NULL OR length(reconciliation_start_date) = 10),
    -- first date the financial position covers
    position_start_date TEXT
        CHECK (position_start_date IS NULL OR length(position_start_date) = 10),
    -- sort key of account lists
    display_order INTEGER NOT NULL DEFAULT 100,
    -- the financial_snapshots column this account replaces, e.g. cash_cents
    legacy_snapshot_key TEXT UNIQUE,
    planning_notes TEXT NOT NULL DEFAULT '',
    -- 0 leaves the account out of entry lists
    active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS account_aliases (
    -- institution whose exports use the alias
    institution_key TEXT NOT NULL,
    -- account name as the institution writes it
    alias_name TEXT NOT NULL COLLATE NOCASE,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (institution_key, alias_name)
);

CREATE TABLE IF NOT EXISTS categories (
    id INTEGER PRIMARY KEY,
    -- category names and import aliases share one case-insensitive namespace
    name TEXT NOT NULL COLLATE NOCASE UNIQUE,
    -- 0 for hidden, merged or aliased categories
    active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    -- counts as essential spending
    essential INTEGER NOT NULL DEFAULT 0 CHECK (essential IN (0, 1)),
    -- the owner's single category order; ties fall back to the name, then the id
    display_order INTEGER NOT NULL DEFAULT 100,
    -- category this one was merged into; merge chains end at an unmerged category
    merged_into_id INTEGER REFERENCES categories(id) ON DELETE RESTRICT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS category_aliases (
    alias_name TEXT PRIMARY KEY COLLATE NOCASE,
    category_id INTEGER NOT NULL REFERENCES categories(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS transactions (
    id INTEGER PRIMARY KEY,
    -- import identity key (csv:, ofx:, legacy:, simplefin:, receipt:); NULL for hand-made rows
    external_id TEXT UNIQUE,
    posted_date TEXT NOT NULL,
    -- merchant as shown
    merchant TEXT NOT NULL,
    -- description as the source gave it
    raw_description TEXT NOT NULL DEFAULT '',
    -- signed: negative is money out, positive money in
    amount_cents INTEGER NOT NULL CHECK (amount_cents <> 0),
    category_id INTEGER REFERENCES categories(id) ON DELETE SET NULL,
    account_id INTEGER REFERENCES accounts(id) ON DELETE SET NULL,
    notes TEXT NOT NULL DEFAULT '',
    -- where the row came from: manual, an institution key and file name, venmo:, workbook:, ...
    source TEXT NOT NULL DEFAULT 'manual',
    -- bank posting state
    status TEXT NOT NULL DEFAULT 'cleared' CHECK (status IN ('pending', 'cleared')),
    excluded_from_reports INTEGER NOT NULL DEFAULT 0 CHECK (excluded_from_reports IN (0, 1)),
    retirement_excluded INTEGER NOT NULL DEFAULT 0 CHECK (retirement_excluded IN (0, 1)),
    -- explicit reporting kind; auto infers it from the amount and category
    reporting_kind TEXT NOT NULL DEFAULT 'auto' CHECK (reporting_kind IN (
        'auto', 'income', 'expense', 'refund', 'transfer', 'loan', 'asset_sale')),
    -- why the row needs review, empty when it does not
    review_reason TEXT NOT NULL DEFAULT '',
    -- the counted row when this one is a soft duplicate (links may chain)
    duplicate_of_id INTEGER REFERENCES transactions(id) ON DELETE SET NULL,
    -- set by the legacy-item migration
    legacy_item_provenance INTEGER NOT NULL DEFAULT 0 CHECK (legacy_item_provenance IN (0, 1)),
    -- stored receipt file attached while editing (the stored name only)
    receipt_path TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS transactions_posted_date_idx ON transactions(posted_date DESC, id DESC);
CREATE INDEX IF NOT EXISTS transactions_category_idx ON transactions(category_id);
CREATE INDEX IF NOT EXISTS transactions_account_idx ON transactions(account_id);

CREATE TABLE IF NOT EXISTS transaction_splits (
    id INTEGER PRIMARY KEY,
    transaction_id INTEGER NOT NULL REFERENCES transactions(id) ON DELETE CASCADE,
    -- a category in use by a split cannot be deleted
    category_id INTEGER NOT NULL REFERENCES categories(id) ON DELETE RESTRICT,
    -- signed cents of this part
    amount_cents INTEGER NOT NULL CHECK (amount_cents <> 0),
    -- receipt item the part came from
    receipt_item_id INTEGER REFERENCES receipt_items(id) ON DELETE SET NULL,
    notes TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS transaction_splits_transaction_idx
    ON transaction_splits(transaction_id, id);
CREATE INDEX IF NOT EXISTS transaction_splits_category_idx ON transaction_splits(category_id);

CREATE TABLE IF NOT EXISTS import_batches (
    id INTEGER PRIMARY KEY,
    filename TEXT NOT NULL,
    -- rows inserted
    imported_count INTEGER NOT NULL,
    -- rows ignored as duplicates
    duplicate_count INTEGER NOT NULL,
    -- rows merged into existing ones
    matched_count INTEGER NOT NULL DEFAULT 0,
    -- rows queued for review
    review_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS import_batch_undo (
    batch_id INTEGER PRIMARY KEY REFERENCES import_batches(id) ON DELETE CASCADE,
    -- what undoing the batch has to reverse
    journal_json TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'ready' CHECK (status IN ('ready', 'undone')),
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    undone_at TEXT
);

-- Uploaded files waiting for the owner's approval; removed after a day.
CREATE TABLE IF NOT EXISTS staged_imports (
    -- random preview token
    token TEXT PRIMARY KEY,
    filename TEXT NOT NULL,
    content BLOB NOT NULL,
    -- lowercase hex SHA-256 of content, checked again before anything is written
    content_sha256 TEXT NOT NULL,
    -- institution and account chosen for the preview
    institution TEXT NOT NULL DEFAULT '',
    account_label TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS staged_imports_created_idx ON staged_imports(created_at);

-- Append-only log of matching and review decisions.
CREATE TABLE IF NOT EXISTS reconciliation_events (
    id INTEGER PRIMARY KEY,
    transaction_id INTEGER REFERENCES transactions(id) ON DELETE SET NULL,
    receipt_id INTEGER REFERENCES receipts(id) ON DELETE SET NULL,
    -- decision word of the writer
    action TEXT NOT NULL,
    -- match score 0 to 100
    score INTEGER,
    details TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Incoming rows that may duplicate existing ones, waiting for the owner's decision.
-- review_reason is added by init_db and is therefore the last column.
CREATE TABLE IF NOT EXISTS reconciliation_queue (
    id INTEGER PRIMARY KEY,
    -- identity key of the incoming row
    external_id TEXT NOT NULL UNIQUE,
    posted_date TEXT NOT NULL,
    merchant TEXT NOT NULL,
    raw_description TEXT NOT NULL DEFAULT '',
    amount_cents INTEGER NOT NULL,
    -- category and account names as imported
    category_name TEXT,
    account_name TEXT,
    notes TEXT NOT NULL DEFAULT '',
    source TEXT NOT NULL,
    -- posting state of the incoming row
    transaction_status TEXT NOT NULL DEFAULT 'cleared',
    excluded_from_reports INTEGER NOT NULL DEFAULT 0 CHECK (excluded_from_reports IN (0, 1)),
    reporting_kind TEXT NOT NULL DEFAULT 'auto' CHECK (reporting_kind IN (
        'auto', 'income', 'expense', 'refund', 'transfer', 'loan', 'asset_sale')),
    -- existing row it may duplicate
    candidate_transaction_id INTEGER REFERENCES transactions(id) ON DELETE SET NULL,
    -- match score 0 to 100
    score INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'merged', 'imported', 'dismissed')),
    -- how the owner resolved it
    resolution_action TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS reconciliation_queue_status_idx
    ON reconciliation_queue(status, created_at DESC);

-- The legacy monthly grid; its balance columns are mapped to accounts by a dated migration.
CREATE TABLE IF NOT EXISTS financial_snapshots (
    month TEXT PRIMARY KEY CHECK (length(month) = 7),
    leftover_cents INTEGER,
    savings_rate_basis_points INTEGER,
    -- month-end balances (magnitudes)
    cash_cents INTEGER CHECK (cash_cents IS NULL OR cash_cents >= 0),
    ally_savings_cents INTEGER CHECK (ally_savings_cents IS NULL OR ally_savings_cents >= 0),
    merrill_taxable_cents INTEGER
        CHECK (merrill_taxable_cents IS NULL OR merrill_taxable_cents >= 0),
    roth_ira_cents INTEGER CHECK (roth_ira_cents IS NULL OR roth_ira_cents >= 0),
    roth_401k_cents INTEGER CHECK (roth_401k_cents IS NULL OR roth_401k_cents >= 0),
    -- month-end debts (magnitudes)
    mortgage_debt_cents INTEGER CHECK (mortgage_debt_cents IS NULL OR mortgage_debt_cents >= 0),
    parents_debt_cents INTEGER CHECK (parents_debt_cents IS NULL OR parents_debt_cents >= 0),
    source TEXT NOT NULL DEFAULT 'manual',
    notes TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Dated account balances. A mortgage payment or retirement statement may own a balance
-- (evidence_type and evidence_record_id name it).
CREATE TABLE IF NOT EXISTS account_balance_snapshots (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    as_of_date TEXT NOT NULL CHECK (length(as_of_date) = 10),
    -- magnitude; the account's balance side gives the sign
    balance_cents INTEGER NOT NULL CHECK (balance_cents >= 0),
    source TEXT NOT NULL DEFAULT 'manual',
    notes TEXT NOT NULL DEFAULT '',
    evidence_type TEXT,
    evidence_record_id INTEGER,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (account_id, as_of_date)
);
CREATE INDEX IF NOT EXISTS account_balance_snapshots_date_idx
    ON account_balance_snapshots(as_of_date, account_id);

CREATE TABLE IF NOT EXISTS account_statement_reconciliations (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    period_start TEXT NOT NULL CHECK (length(period_start) = 10),
    period_end TEXT NOT NULL CHECK (length(period_end) = 10),
    -- last date imported for the period
    imported_through TEXT CHECK (imported_through IS NULL OR length(imported_through) = 10),
    -- statement balances (magnitudes)
    opening_balance_cents INTEGER NOT NULL CHECK (opening_balance_cents >= 0),
    closing_balance_cents INTEGER NOT NULL CHECK (closing_balance_cents >= 0),
    -- signed ledger activity in the period
    activity_cents INTEGER NOT NULL DEFAULT 0,
    -- what the statement and the ledger leave unexplained
    difference_cents INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'draft' CHECK (status IN ('draft', 'reconciled', 'waived')),
    source TEXT NOT NULL DEFAULT 'manual',
    notes TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (account_id, period_end),
    CHECK (period_start <= period_end)
);
CREATE INDEX IF NOT EXISTS account_statement_reconciliations_period_idx
    ON account_statement_reconciliations(account_id, period_end DESC);

-- Uploaded statement histories; staged ones are removed after a day, imported ones are kept.
CREATE TABLE IF NOT EXISTS statement_history_imports (
    id INTEGER PRIMARY KEY,
    -- random preview token
    token TEXT NOT NULL UNIQUE,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    filenames TEXT NOT NULL,
    content BLOB NOT NULL,
    -- the parsed statements
    statements_json TEXT NOT NULL,
    -- digest of what the preview showed, checked again before importing
    preview_digest TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'staged' CHECK (status IN ('staged', 'imported')),
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    imported_at TEXT
);

CREATE TABLE IF NOT EXISTS transfer_groups (
    id INTEGER PRIMARY KEY,
    status TEXT NOT NULL DEFAULT 'confirmed'
        CHECK (status IN ('suggested', 'confirmed', 'external', 'dismissed')),
    notes TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS transfer_group_members (
    group_id INTEGER NOT NULL REFERENCES transfer_groups(id) ON DELETE CASCADE,
    -- a transaction belongs to at most one group
    transaction_id INTEGER NOT NULL UNIQUE REFERENCES transactions(id) ON DELETE CASCADE,
    -- side of the transfer
    role TEXT NOT NULL CHECK (role IN ('outflow', 'inflow', 'external')),
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (group_id, transaction_id)
);

-- Money moved into or out of an investment account, for performance figures.
CREATE TABLE IF NOT EXISTS account_external_flows (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    effective_date TEXT NOT NULL CHECK (length(effective_date) = 10),
    -- signed cents
    amount_cents INTEGER NOT NULL CHECK (amount_cents <> 0),
    flow_type TEXT NOT NULL CHECK (flow_type IN ('contribution', 'withdrawal', 'fee', 'other')),
    -- ledger row it came from
    transaction_id INTEGER REFERENCES transactions(id) ON DELETE SET NULL,
    -- identity of a generated flow, empty for flows the owner entered
    source_key TEXT NOT NULL DEFAULT '',
    notes TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS account_external_flows_account_date_idx
    ON account_external_flows(account_id, effective_date);

CREATE TABLE IF NOT EXISTS recurring_commitments (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    -- merchant text that identifies the payments
    merchant_pattern TEXT NOT NULL DEFAULT '',
    category_id INTEGER REFERENCES categories(id) ON DELETE SET NULL,
    account_id INTEGER REFERENCES accounts(id) ON DELETE SET NULL,
    -- money out or in
    direction TEXT NOT NULL DEFAULT 'expense' CHECK (direction IN ('expense', 'income')),
    cadence TEXT NOT NULL DEFAULT 'monthly'
        CHECK (cadence IN ('weekly', 'biweekly', 'monthly', 'quarterly', 'annual')),
    start_date TEXT CHECK (start_date IS NULL OR length(start_date) = 10),
    end_date TEXT CHECK (end_date IS NULL OR length(end_date) = 10),
    -- expected magnitude and the deviation still accepted
    expected_amount_cents INTEGER
        CHECK (expected_amount_cents IS NULL OR expected_amount_cents >= 0),
    tolerance_cents INTEGER NOT NULL DEFAULT 0 CHECK (tolerance_cents >= 0),
    -- day of the month
    due_day INTEGER CHECK (due_day IS NULL OR due_day BETWEEN 1 AND 31),
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'paused', 'cancelled')),
    notes TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- The owner's decisions on single expected occurrences of a commitment.
CREATE TABLE IF NOT EXISTS recurring_occurrence_reviews (
    id INTEGER PRIMARY KEY,
    commitment_id INTEGER NOT NULL REFERENCES recurring_commitments(id) ON DELETE CASCADE,
    expected_date TEXT NOT NULL CHECK (length(expected_date) = 10),
    reviewed_expected_amount_cents INTEGER
        CHECK (reviewed_expected_amount_cents IS NULL OR reviewed_expected_amount_cents >= 0),
    reviewed_tolerance_cents INTEGER NOT NULL DEFAULT 0 CHECK (reviewed_tolerance_cents >= 0),
    reviewed_direction TEXT NOT NULL CHECK (reviewed_direction IN ('expense', 'income')),
    candidate_transaction_id INTEGER REFERENCES transactions(id) ON DELETE SET NULL,
    candidate_amount_cents INTEGER
        CHECK (candidate_amount_cents IS NULL OR candidate_amount_cents >= 0),
    -- the owner's reason is required
    reason TEXT NOT NULL CHECK (length(trim(reason, char(32, 9, 10, 11, 12, 13))) > 0),
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (commitment_id, expected_date)
);
CREATE INDEX IF NOT EXISTS recurring_occurrence_reviews_date_idx
    ON recurring_occurrence_reviews(expected_date DESC, commitment_id);

-- Reserves set aside for planned spending.
CREATE TABLE IF NOT EXISTS sinking_funds (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL COLLATE NOCASE UNIQUE,
    -- goal and the amount set aside so far
    target_cents INTEGER NOT NULL CHECK (target_cents >= 0),
    current_cents INTEGER NOT NULL DEFAULT 0 CHECK (current_cents >= 0),
    target_date TEXT CHECK (target_date IS NULL OR length(target_date) = 10),
    essential INTEGER NOT NULL DEFAULT 0 CHECK (essential IN (0, 1)),
    active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    notes TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- One row per closed month. The reopen triggers below delete the row when the month's
-- evidence changes.
CREATE TABLE IF NOT EXISTS month_reconciliations (
    month TEXT PRIMARY KEY CHECK (length(month) = 7 AND substr(month, 5, 1) = '-'),
    closed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    note TEXT NOT NULL DEFAULT ''
);

-------------------------------------------------------------------------------------------------
-- Receipts, products, price sharing and bank connections
-------------------------------------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS receipts (
    id INTEGER PRIMARY KEY,
    -- stored name in the receipt folder: 32 hex digits of the SHA-256 and the kind's extension
    file_path TEXT NOT NULL,
    -- lowercase hex SHA-256 of the file; one receipt per file
    file_sha256 TEXT NOT NULL UNIQUE,
    original_filename TEXT NOT NULL,
    -- store name
    merchant TEXT,
    purchase_date TEXT,
    total_cents INTEGER CHECK (total_cents IS NULL OR total_cents > 0),
    tax_cents INTEGER CHECK (tax_cents IS NULL OR tax_cents >= 0),
    -- three-letter currency code
    currency TEXT NOT NULL DEFAULT 'USD' CHECK (length(currency) = 3),
    -- matched transaction
    transaction_id INTEGER REFERENCES transactions(id) ON DELETE SET NULL,
    status TEXT NOT NULL DEFAULT 'unmatched'
        CHECK (status IN ('unmatched', 'matched', 'needs_review')),
    -- text read from the receipt
    raw_text TEXT NOT NULL DEFAULT '',
    notes TEXT NOT NULL DEFAULT '',
    -- how the receipt arrived: upload, a website capture, ...
    source_kind TEXT NOT NULL DEFAULT 'upload',
    -- order page, order number and capture of a website capture
    source_url TEXT NOT NULL DEFAULT '',
    source_order_id TEXT NOT NULL DEFAULT '',
    source_capture_id INTEGER,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS receipts_transaction_idx ON receipts(transaction_id);
CREATE INDEX IF NOT EXISTS receipts_purchase_idx ON receipts(purchase_date DESC, id DESC);

-- product_id is added by init_db and is therefore the last column.
CREATE TABLE IF NOT EXISTS receipt_items (
    id INTEGER PRIMARY KEY,
    receipt_id INTEGER NOT NULL REFERENCES receipts(id) ON DELETE CASCADE,
    -- item name as read, and its normalised product name
    raw_name TEXT NOT NULL,
    normalized_name TEXT NOT NULL,
    -- store item number
    sku TEXT,
    category_id INTEGER REFERENCES categories(id) ON DELETE SET NULL,
    -- where the category came from, and how sure that was
    category_source TEXT NOT NULL DEFAULT '',
    category_confidence_basis_points INTEGER CHECK (category_confidence_basis_points IS NULL
        OR category_confidence_basis_points BETWEEN 0 AND 10000),
    -- quantity in thousandths of quantity_unit
    quantity_milli INTEGER NOT NULL DEFAULT 1000 CHECK (quantity_milli > 0),
    quantity_unit TEXT NOT NULL DEFAULT 'item',
    -- price of one unit
    unit_price_cents INTEGER CHECK (unit_price_cents IS NULL OR unit_price_cents >= 0),
    line_total_cents INTEGER NOT NULL CHECK (line_total_cents >= 0),
    -- package size as read
    size_value_milli INTEGER CHECK (size_value_milli IS NULL OR size_value_milli > 0),
    size_unit TEXT,
    -- package size used for unit prices, and where it came from
    effective_size_value_milli INTEGER
        CHECK (effective_size_value_milli IS NULL OR effective_size_value_milli > 0),
    effective_size_unit TEXT,
    effective_size_source TEXT NOT NULL DEFAULT 'none'
        CHECK (effective_size_source IN ('explicit', 'catalog', 'none')),
    -- how the item was entered
    source_kind TEXT NOT NULL DEFAULT 'manual',
    -- extraction that produced the item; it must belong to the same receipt (triggers below)
    source_extraction_id INTEGER REFERENCES receipt_extractions(id) ON DELETE SET NULL,
    source_confidence_basis_points INTEGER CHECK (source_confidence_basis_points IS NULL
        OR source_confidence_basis_points BETWEEN 0 AND 10000),
    -- identity of the source line within its receipt, empty when there is none
    source_fingerprint TEXT NOT NULL DEFAULT '',
    currency TEXT NOT NULL DEFAULT 'USD' CHECK (length(currency) = 3),
    -- whether the line counts in price history, and who decided
    price_status TEXT NOT NULL DEFAULT 'review'
        CHECK (price_status IN ('included', 'review', 'excluded')),
    price_status_source TEXT NOT NULL DEFAULT 'automatic'
        CHECK (price_status_source IN ('automatic', 'manual')),
    -- why the price needs review or was excluded
    price_review_reason TEXT NOT NULL DEFAULT '',
    -- when the owner curated the price
    price_curated_at TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS receipt_items_receipt_idx ON receipt_items(receipt_id);
CREATE INDEX IF NOT EXISTS receipt_items_product_idx ON receipt_items(normalized_name);

-- Drafts made by the receipt readers.
CREATE TABLE IF NOT EXISTS receipt_extractions (
    id INTEGER PRIMARY KEY,
    receipt_id INTEGER NOT NULL REFERENCES receipts(id) ON DELETE CASCADE,
    -- reader and model that produced the draft
    engine TEXT NOT NULL,
    model TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'draft'
        CHECK (status IN ('draft', 'approved', 'discarded', 'failed')),
    draft_json TEXT NOT NULL DEFAULT '{}',
    validation_json TEXT NOT NULL DEFAULT '{}',
    error_message TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    -- when it was approved or discarded
    reviewed_at TEXT
);
CREATE INDEX IF NOT EXISTS receipt_extractions_receipt_idx
    ON receipt_extractions(receipt_id, created_at DESC, id DESC);

-- Website receipt captures: a watched Downloads folder waiting for an order's file.
CREATE TABLE IF NOT EXISTS web_receipt_captures (
    id INTEGER PRIMARY KEY,
    -- random capture token
    token TEXT NOT NULL UNIQUE,
    retailer TEXT NOT NULL,
    -- order page offered to the owner
    source_url TEXT NOT NULL,
    -- watched Downloads folder
    download_dir TEXT NOT NULL,
    -- folder listing when the capture was armed
    baseline_json TEXT NOT NULL DEFAULT '{}',
    status TEXT NOT NULL DEFAULT 'armed' CHECK (status IN (
        'armed', 'waiting', 'importing', 'captured', 'duplicate', 'expired', 'error', 'cancelled')),
    -- the file being watched, as seen at the last poll
    candidate_name TEXT NOT NULL DEFAULT '',
    candidate_size INTEGER,
    candidate_mtime_ns INTEGER,
    candidate_file_id TEXT NOT NULL DEFAULT '',
    -- since when it stopped changing, and for how many polls
    stable_since TEXT,
    stable_polls INTEGER NOT NULL DEFAULT 0,
    -- receipt made from the capture
    receipt_id INTEGER REFERENCES receipts(id) ON DELETE SET NULL,
    error_message TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    -- when an unfinished capture expires
    expires_at TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS web_receipt_captures_status_idx
    ON web_receipt_captures(status, expires_at);
-- At most one unfinished capture watches a folder.
CREATE UNIQUE INDEX IF NOT EXISTS web_receipt_captures_one_active_dir_idx
    ON web_receipt_captures(download_dir) WHERE status IN ('armed', 'waiting', 'importing');

CREATE TABLE IF NOT EXISTS products (
    id INTEGER PRIMARY KEY,
    canonical_name TEXT NOT NULL COLLATE NOCASE UNIQUE,
    brand TEXT NOT NULL DEFAULT '',
    -- usual package size in thousandths of default_size_unit
    default_size_value_milli INTEGER
        CHECK (default_size_value_milli IS NULL OR default_size_value_milli > 0),
    default_size_unit TEXT,
    -- 0 for merged products
    active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS product_aliases (
    -- item name that means the product
    alias_name TEXT PRIMARY KEY COLLATE NOCASE,
    product_id INTEGER NOT NULL REFERENCES products(id) ON DELETE CASCADE,
    -- who made the alias
    source TEXT NOT NULL DEFAULT 'manual',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Product merges, kept so that a merge can be undone.
CREATE TABLE IF NOT EXISTS product_merges (
    id INTEGER PRIMARY KEY,
    -- merged and surviving product
    source_product_id INTEGER NOT NULL REFERENCES products(id) ON DELETE RESTRICT,
    target_product_id INTEGER NOT NULL REFERENCES products(id) ON DELETE RESTRICT,
    -- ids of the receipt items and the aliases moved, JSON lists
    moved_item_ids_json TEXT NOT NULL DEFAULT '[]',
    moved_aliases_json TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'undone')),
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    undone_at TEXT,
    CHECK (source_product_id <> target_product_id)
);

-- Price observations the owner approved for sharing, and their delivery.
CREATE TABLE IF NOT EXISTS plovek_contribution_outbox (
    id INTEGER PRIMARY KEY,
    receipt_item_id INTEGER REFERENCES receipt_items(id) ON DELETE SET NULL,
    -- unique id sent to the service
    contribution_id TEXT NOT NULL UNIQUE,
    product_name TEXT NOT NULL,
    store_name TEXT NOT NULL,
    -- five-digit postal code
    store_postal_code TEXT NOT NULL CHECK (length(store_postal_code) = 5),
    observed_date TEXT NOT NULL CHECK (length(observed_date) = 10),
    price_cents INTEGER NOT NULL CHECK (price_cents > 0),
    -- the exact payload to send, and its SHA-256
    payload_json TEXT NOT NULL,
    payload_sha256 TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'sent', 'failed', 'withdrawn')),
    -- the service's id of the observation
    remote_observation_id TEXT NOT NULL DEFAULT '',
    last_error TEXT NOT NULL DEFAULT '',
    -- when the owner approved sharing
    approved_at TEXT NOT NULL,
    sent_at TEXT,
    withdrawn_at TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
-- A receipt item has at most one contribution that is not withdrawn.
CREATE UNIQUE INDEX IF NOT EXISTS plovek_contribution_active_item_idx
    ON plovek_contribution_outbox(receipt_item_id)
    WHERE receipt_item_id IS NOT NULL AND status IN ('pending', 'sent', 'failed');
CREATE INDEX IF NOT EXISTS plovek_contribution_status_idx
    ON plovek_contribution_outbox(status, id DESC);

-- Supervised browser downloads. macro_json, action_count and heartbeat_at are written by the
-- outside bank-download worker.
CREATE TABLE IF NOT EXISTS bank_sync_connections (
    id INTEGER PRIMARY KEY,
    institution TEXT NOT NULL,
    -- account the downloads belong to
    account_label TEXT NOT NULL,
    -- the bank's sign-in page
    start_url TEXT NOT NULL DEFAULT '',
    -- recorded browser steps
    macro_json TEXT NOT NULL DEFAULT '[]',
    -- import finished downloads without review
    auto_import INTEGER NOT NULL DEFAULT 1 CHECK (auto_import IN (0, 1)),
    schedule_cadence TEXT NOT NULL DEFAULT 'off'
        CHECK (schedule_cadence IN ('off', 'weekly', 'monthly')),
    -- 0 is Monday, 6 Sunday
    schedule_weekday INTEGER NOT NULL DEFAULT 0 CHECK (schedule_weekday BETWEEN 0 AND 6),
    schedule_monthday INTEGER NOT NULL DEFAULT 1 CHECK (schedule_monthday BETWEEN 1 AND 28),
    -- HH:MM
    schedule_time TEXT NOT NULL DEFAULT '09:00' CHECK (length(schedule_time) = 5),
    last_scheduled_at TEXT,
    status TEXT NOT NULL DEFAULT 'needs_setup',
    -- last successful run
    last_sync_at TEXT,
    last_error TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS bank_sync_connections_institution_idx
    ON bank_sync_connections(institution, id);

CREATE TABLE IF NOT EXISTS bank_sync_runs (
    id INTEGER PRIMARY KEY,
    connection_id INTEGER NOT NULL REFERENCES bank_sync_connections(id) ON DELETE CASCADE,
    mode TEXT NOT NULL CHECK (mode IN ('calibrate', 'replay')),
    -- who started the run
    "trigger" TEXT NOT NULL DEFAULT 'manual' CHECK ("trigger" IN ('manual', 'scheduled')),
    status TEXT NOT NULL DEFAULT 'launching',
    -- progress or failure text
    message TEXT NOT NULL DEFAULT '',
    -- downloaded file and the bank's name for it
    downloaded_path TEXT,
    original_filename TEXT,
    -- browser steps done
    action_count INTEGER NOT NULL DEFAULT 0,
    worker_pid INTEGER,
    -- the worker's last sign of life
    heartbeat_at TEXT,
    started_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    finished_at TEXT,
    -- when its download was imported
    imported_at TEXT
);
CREATE INDEX IF NOT EXISTS bank_sync_runs_connection_idx ON bank_sync_runs(connection_id, id DESC);
CREATE INDEX IF NOT EXISTS bank_sync_runs_status_idx ON bank_sync_runs(status, id DESC);

CREATE TABLE IF NOT EXISTS simplefin_connections (
    id INTEGER PRIMARY KEY,
    -- connection identity, also bound into the encrypted access URL
    connection_key TEXT NOT NULL UNIQUE,
    -- lowercase hex SHA-256 of the access URL; the URL itself is only stored encrypted
    access_url_fingerprint TEXT NOT NULL UNIQUE CHECK (length(access_url_fingerprint) = 64),
    access_url_ciphertext TEXT NOT NULL,
    institution_names TEXT NOT NULL DEFAULT 'SimpleFIN Bridge',
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'error', 'disconnected')),
    last_attempt_at TEXT,
    -- last successful sync
    last_sync_at TEXT,
    last_error TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS simplefin_accounts (
    id INTEGER PRIMARY KEY,
    connection_id INTEGER NOT NULL REFERENCES simplefin_connections(id) ON DELETE CASCADE,
    -- 64-character account identity
    account_key TEXT NOT NULL UNIQUE CHECK (length(account_key) = 64),
    -- SimpleFIN's own account id
    simplefin_account_id TEXT NOT NULL,
    institution_id TEXT NOT NULL DEFAULT '',
    institution_name TEXT NOT NULL,
    account_name TEXT NOT NULL,
    currency TEXT NOT NULL DEFAULT 'USD',
    account_type TEXT NOT NULL DEFAULT 'depository'
        CHECK (account_type IN ('depository', 'credit')),
    status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'closed')),
    -- mapped ledger account; a ledger account has at most one SimpleFIN account
    ledger_account_id INTEGER REFERENCES accounts(id) ON DELETE SET NULL,
    -- import the transactions, or only compare them with the ledger
    sync_mode TEXT NOT NULL DEFAULT 'import' CHECK (sync_mode IN ('import', 'compare')),
    -- newest transaction seen
    last_transaction_date TEXT,
    -- last date the sync covered
    last_covered_date TEXT CHECK (last_covered_date IS NULL OR length(last_covered_date) = 10),
    last_sync_at TEXT,
    last_error TEXT NOT NULL DEFAULT '',
    -- rows compared in the last compare run; of those, found in and missing from the ledger
    last_comparison_count INTEGER NOT NULL DEFAULT 0 CHECK (last_comparison_count >= 0),
    last_comparison_match_count INTEGER NOT NULL DEFAULT 0
        CHECK (last_comparison_match_count >= 0),
    last_comparison_missing_count INTEGER NOT NULL DEFAULT 0
        CHECK (last_comparison_missing_count >= 0),
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (connection_id, simplefin_account_id)
);
CREATE INDEX IF NOT EXISTS simplefin_accounts_connection_idx
    ON simplefin_accounts(connection_id, id);
CREATE UNIQUE INDEX IF NOT EXISTS simplefin_accounts_ledger_account_idx
    ON simplefin_accounts(ledger_account_id) WHERE ledger_account_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS simplefin_transaction_links (
    -- 64-character transaction identity
    simplefin_transaction_key TEXT PRIMARY KEY CHECK (length(simplefin_transaction_key) = 64),
    simplefin_account_row_id INTEGER NOT NULL
        REFERENCES simplefin_accounts(id) ON DELETE CASCADE,
    -- SimpleFIN's own transaction id
    native_transaction_id TEXT NOT NULL,
    transaction_id INTEGER NOT NULL REFERENCES transactions(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS simplefin_transaction_links_transaction_idx
    ON simplefin_transaction_links(transaction_id);

CREATE TABLE IF NOT EXISTS simplefin_sync_runs (
    id INTEGER PRIMARY KEY,
    connection_id INTEGER REFERENCES simplefin_connections(id) ON DELETE SET NULL,
    -- who started the run
    "trigger" TEXT NOT NULL CHECK ("trigger" IN ('connection', 'manual', 'scheduled')),
    status TEXT NOT NULL DEFAULT 'running'
        CHECK (status IN ('running', 'success', 'partial', 'failed')),
    account_count INTEGER NOT NULL DEFAULT 0,
    imported_count INTEGER NOT NULL DEFAULT 0,
    duplicate_count INTEGER NOT NULL DEFAULT 0,
    matched_count INTEGER NOT NULL DEFAULT 0,
    review_count INTEGER NOT NULL DEFAULT 0,
    -- rows compared in compare mode; of those, found in and missing from the ledger
    comparison_count INTEGER NOT NULL DEFAULT 0,
    comparison_match_count INTEGER NOT NULL DEFAULT 0,
    comparison_missing_count INTEGER NOT NULL DEFAULT 0,
    -- summary and failure text
    message TEXT NOT NULL DEFAULT '',
    last_error TEXT NOT NULL DEFAULT '',
    started_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    finished_at TEXT
);
CREATE INDEX IF NOT EXISTS simplefin_sync_runs_connection_idx
    ON simplefin_sync_runs(connection_id, id DESC);
CREATE INDEX IF NOT EXISTS simplefin_sync_runs_status_idx ON simplefin_sync_runs(status, id DESC);

-------------------------------------------------------------------------------------------------
-- Profile, settings, planning, audit and the rest
-------------------------------------------------------------------------------------------------

-- Exactly one row, seeded by init_db.
CREATE TABLE IF NOT EXISTS household_profile (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    -- 32 lowercase hex characters identifying this profile's data
    profile_key TEXT NOT NULL UNIQUE CHECK (length(profile_key) = 32),
    household_name TEXT NOT NULL DEFAULT 'My household',
    owner_name TEXT NOT NULL DEFAULT '',
    -- stored Tailscale allow-list, a compact JSON list of logins
    allowed_tailscale_users_json TEXT NOT NULL DEFAULT '[]',
    -- 1 when the profile already held data when this row was seeded
    legacy_browser_state_allowed INTEGER NOT NULL DEFAULT 0
        CHECK (legacy_browser_state_allowed IN (0, 1)),
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Key-value settings; writers upsert.
CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value_text TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Data migrations already applied; names are never removed, so each runs once per profile.
CREATE TABLE IF NOT EXISTS app_migrations (
    name TEXT PRIMARY KEY,
    applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY,
    -- kind of thing changed and its id, as text
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    action TEXT NOT NULL,
    -- ASCII-only JSON with sorted keys, NULL when there was no state
    before_json TEXT,
    after_json TEXT,
    details TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS audit_log_entity_idx ON audit_log(entity_type, entity_id, id DESC);

-- Planning documents (JSON) by key.
CREATE TABLE IF NOT EXISTS planning_settings (
    key TEXT PRIMARY KEY,
    value_text TEXT NOT NULL,
    -- counter for optimistic concurrency
    revision INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS payroll_records (
    id INTEGER PRIMARY KEY,
    employer TEXT NOT NULL,
    pay_date TEXT NOT NULL CHECK (length(pay_date) = 10),
    period_start TEXT CHECK (period_start IS NULL OR length(period_start) = 10),
    period_end TEXT CHECK (period_end IS NULL OR length(period_end) = 10),
    pay_frequency TEXT NOT NULL DEFAULT 'biweekly'
        CHECK (pay_frequency IN ('weekly', 'biweekly', 'semimonthly', 'monthly', 'other')),
    gross_pay_cents INTEGER NOT NULL CHECK (gross_pay_cents >= 0),
    retirement_eligible_pay_cents INTEGER
        CHECK (retirement_eligible_pay_cents IS NULL OR retirement_eligible_pay_cents >= 0),
    employee_retirement_cents INTEGER NOT NULL DEFAULT 0 CHECK (employee_retirement_cents >= 0),
    employer_match_cents INTEGER NOT NULL DEFAULT 0 CHECK (employer_match_cents >= 0),
    employer_other_cents INTEGER NOT NULL DEFAULT 0 CHECK (employer_other_cents >= 0),
    taxes_cents INTEGER CHECK (taxes_cents IS NULL OR taxes_cents >= 0),
    other_deductions_cents INTEGER
        CHECK (other_deductions_cents IS NULL OR other_deductions_cents >= 0),
    net_pay_cents INTEGER CHECK (net_pay_cents IS NULL OR net_pay_cents >= 0),
    -- year-to-date figures as printed on the statement
    ytd_employee_retirement_cents INTEGER
        CHECK (ytd_employee_retirement_cents IS NULL OR ytd_employee_retirement_cents >= 0),
    ytd_employer_match_cents INTEGER
        CHECK (ytd_employer_match_cents IS NULL OR ytd_employer_match_cents >= 0),
    ytd_employer_other_cents INTEGER
        CHECK (ytd_employer_other_cents IS NULL OR ytd_employer_other_cents >= 0),
    -- percentages as printed, not money
    employee_election_percent REAL CHECK (employee_election_percent IS NULL
        OR (employee_election_percent >= 0 AND employee_election_percent <= 100)),
    employer_match_cap_percent REAL CHECK (employer_match_cap_percent IS NULL
        OR (employer_match_cap_percent >= 0 AND employer_match_cap_percent <= 100)),
    -- account receiving the contributions
    contribution_account_id INTEGER REFERENCES accounts(id) ON DELETE SET NULL,
    source TEXT NOT NULL DEFAULT 'manual pay statement',
    notes TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (employer, pay_date),
    CHECK (period_start IS NULL OR period_end IS NULL OR period_start <= period_end)
);
CREATE INDEX IF NOT EXISTS payroll_records_pay_date_idx ON payroll_records(pay_date DESC, id DESC);

-- A retirement statement may own the account's balance on its end date; prior_balance_* keep
-- the balance it displaced, so that deleting the statement can restore it.
CREATE TABLE IF NOT EXISTS retirement_statement_records (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    period_start TEXT NOT NULL CHECK (length(period_start) = 10),
    period_end TEXT NOT NULL CHECK (length(period_end) = 10),
    opening_balance_cents INTEGER NOT NULL CHECK (opening_balance_cents >= 0),
    employee_contribution_cents INTEGER NOT NULL DEFAULT 0
        CHECK (employee_contribution_cents >= 0),
    employer_match_cents INTEGER NOT NULL DEFAULT 0 CHECK (employer_match_cents >= 0),
    employer_other_cents INTEGER NOT NULL DEFAULT 0 CHECK (employer_other_cents >= 0),
    fees_cents INTEGER NOT NULL DEFAULT 0 CHECK (fees_cents >= 0),
    -- signed: gains are positive
    market_change_cents INTEGER NOT NULL DEFAULT 0,
    withdrawals_cents INTEGER NOT NULL DEFAULT 0 CHECK (withdrawals_cents >= 0),
    ending_balance_cents INTEGER NOT NULL CHECK (ending_balance_cents >= 0),
    -- what the statement's own figures leave unexplained
    difference_cents INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'draft' CHECK (status IN ('draft', 'reconciled')),
    prior_balance_existed INTEGER NOT NULL DEFAULT 0 CHECK (prior_balance_existed IN (0, 1)),
    prior_balance_cents INTEGER CHECK (prior_balance_cents IS NULL OR prior_balance_cents >= 0),
    prior_balance_source TEXT,
    prior_balance_notes TEXT,
    source TEXT NOT NULL DEFAULT 'manual statement',
    notes TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (account_id, period_end),
    CHECK (period_start <= period_end)
);
CREATE INDEX IF NOT EXISTS retirement_statement_records_period_idx
    ON retirement_statement_records(account_id, period_end DESC);

-- A mortgage payment may own the account's balance on its date; prior_balance_* keep the
-- balance it displaced, so that deleting the payment can restore it.
CREATE TABLE IF NOT EXISTS mortgage_payment_actuals (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    payment_date TEXT NOT NULL CHECK (length(payment_date) = 10),
    beginning_balance_cents INTEGER
        CHECK (beginning_balance_cents IS NULL OR beginning_balance_cents >= 0),
    -- scheduled principal and interest
    scheduled_pi_cents INTEGER CHECK (scheduled_pi_cents IS NULL OR scheduled_pi_cents >= 0),
    principal_cents INTEGER NOT NULL CHECK (principal_cents >= 0),
    interest_cents INTEGER NOT NULL CHECK (interest_cents >= 0),
    escrow_cents INTEGER NOT NULL DEFAULT 0 CHECK (escrow_cents >= 0),
    extra_principal_cents INTEGER NOT NULL DEFAULT 0 CHECK (extra_principal_cents >= 0),
    ending_balance_cents INTEGER NOT NULL CHECK (ending_balance_cents >= 0),
    prior_balance_existed INTEGER NOT NULL DEFAULT 0 CHECK (prior_balance_existed IN (0, 1)),
    prior_balance_cents INTEGER CHECK (prior_balance_cents IS NULL OR prior_balance_cents >= 0),
    prior_balance_source TEXT,
    prior_balance_notes TEXT,
    source TEXT NOT NULL DEFAULT 'manual',
    notes TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (account_id, payment_date)
);
CREATE INDEX IF NOT EXISTS mortgage_payment_actuals_date_idx
    ON mortgage_payment_actuals(account_id, payment_date);

-- A dismissal holds only while the issue's evidence fingerprint is unchanged.
CREATE TABLE IF NOT EXISTS quality_dismissals (
    issue_key TEXT PRIMARY KEY,
    -- lowercase hex SHA-256 of the evidence dismissed
    fingerprint TEXT NOT NULL CHECK (length(fingerprint) = 64),
    reason TEXT NOT NULL DEFAULT '',
    dismissed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Saved assistant analyses of a year.
CREATE TABLE IF NOT EXISTS insight_analysis_runs (
    id INTEGER PRIMARY KEY,
    year INTEGER NOT NULL CHECK (year BETWEEN 2000 AND 2100),
    -- assistant engine and its model
    provider TEXT NOT NULL,
    model TEXT NOT NULL DEFAULT '',
    answer_json TEXT NOT NULL,
    -- lowercase hex SHA-256 of the context sent
    context_digest TEXT NOT NULL CHECK (length(context_digest) = 64),
    -- closed months the context covered
    reconciled_months INTEGER NOT NULL DEFAULT 0 CHECK (reconciled_months >= 0),
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS insight_analysis_runs_year_idx
    ON insight_analysis_runs(year, created_at DESC, id DESC);

-------------------------------------------------------------------------------------------------
-- Triggers
-------------------------------------------------------------------------------------------------

-- A receipt item's extraction must be one of its own receipt's extractions.
CREATE TRIGGER IF NOT EXISTS receipt_items_extraction_owner_insert
BEFORE INSERT ON receipt_items
WHEN NEW.source_extraction_id IS NOT NULL AND NOT EXISTS (
    SELECT 1 FROM receipt_extractions
    WHERE id = NEW.source_extraction_id AND receipt_id = NEW.receipt_id)
BEGIN
    SELECT RAISE(ABORT, 'receipt item extraction must belong to its receipt');
END;

CREATE TRIGGER IF NOT EXISTS receipt_items_extraction_owner_update
BEFORE UPDATE OF source_extraction_id, receipt_id ON receipt_items
WHEN NEW.source_extraction_id IS NOT NULL AND NOT EXISTS (
    SELECT 1 FROM receipt_extractions
    WHERE id = NEW.source_extraction_id AND receipt_id = NEW.receipt_id)
BEGIN
    SELECT RAISE(ABORT, 'receipt item extraction must belong to its receipt');
END;

-- Month reopening: any change to a closed month's evidence deletes its close, inside the
-- writing statement, so a rolled-back write reopens nothing. A transaction's month is the first
-- seven characters of posted_date; a receipt's month is that of purchase_date, or of created_at
-- when it has no purchase date.

CREATE TRIGGER IF NOT EXISTS reopen_month_after_transaction_insert
AFTER INSERT ON transactions
BEGIN
    DELETE FROM month_reconciliations WHERE month = substr(NEW.posted_date, 1, 7);
END;

CREATE TRIGGER IF NOT EXISTS reopen_month_after_transaction_update
AFTER UPDATE OF posted_date, merchant, amount_cents, category_id, account_id, status,
    excluded_from_reports, reporting_kind, duplicate_of_id, receipt_path ON transactions
BEGIN
    DELETE FROM month_reconciliations
    WHERE month IN (substr(OLD.posted_date, 1, 7), substr(NEW.posted_date, 1, 7));
END;

CREATE TRIGGER IF NOT EXISTS reopen_month_after_transaction_notes_update
AFTER UPDATE OF notes ON transactions
BEGIN
    DELETE FROM month_reconciliations
    WHERE month IN (substr(OLD.posted_date, 1, 7), substr(NEW.posted_date, 1, 7));
END;

CREATE TRIGGER IF NOT EXISTS reopen_month_after_transaction_delete
AFTER DELETE ON transactions
BEGIN
    DELETE FROM month_reconciliations WHERE month = substr(OLD.posted_date, 1, 7);
END;

-- The transfer triggers fire before the delete, while the member rows can still be found.
CREATE TRIGGER IF NOT EXISTS reopen_months_before_transfer_group_delete
BEFORE DELETE ON transfer_groups
BEGIN
    DELETE FROM month_reconciliations WHERE month IN (
        SELECT DISTINCT substr(t.posted_date, 1, 7)
        FROM transfer_group_members AS m JOIN transactions AS t ON t.id = m.transaction_id
        WHERE m.group_id = OLD.id);
END;

-- Every month of the group, not only the deleted member's: the pair is broken on both sides.
CREATE TRIGGER IF NOT EXISTS reopen_months_before_transfer_member_delete
BEFORE DELETE ON transfer_group_members
BEGIN
    DELETE FROM month_reconciliations WHERE month IN (
        SELECT DISTINCT substr(t.posted_date, 1, 7)
        FROM transfer_group_members AS m JOIN transactions AS t ON t.id = m.transaction_id
        WHERE m.group_id = OLD.group_id);
END;

CREATE TRIGGER IF NOT EXISTS reopen_month_after_receipt_insert
AFTER INSERT ON receipts
BEGIN
    DELETE FROM month_reconciliations
    WHERE month = substr(COALESCE(NULLIF(NEW.purchase_date, ''), NEW.created_at), 1, 7);
END;

CREATE TRIGGER IF NOT EXISTS reopen_month_after_receipt_update
AFTER UPDATE OF purchase_date, total_cents, transaction_id, status ON receipts
BEGIN
    DELETE FROM month_reconciliations WHERE month IN (
        substr(COALESCE(NULLIF(OLD.purchase_date, ''), OLD.created_at), 1, 7),
        substr(COALESCE(NULLIF(NEW.purchase_date, ''), NEW.created_at), 1, 7));
END;

CREATE TRIGGER IF NOT EXISTS reopen_month_after_receipt_delete
AFTER DELETE ON receipts
BEGIN
    DELETE FROM month_reconciliations
    WHERE month = substr(COALESCE(NULLIF(OLD.purchase_date, ''), OLD.created_at), 1, 7);
END;

CREATE TRIGGER IF NOT EXISTS reopen_month_after_extraction_insert
AFTER INSERT ON receipt_extractions
BEGIN
    DELETE FROM month_reconciliations WHERE month IN (
        SELECT substr(COALESCE(NULLIF(r.purchase_date, ''), r.created_at), 1, 7)
        FROM receipts AS r WHERE r.id = NEW.receipt_id);
END;

CREATE TRIGGER IF NOT EXISTS reopen_month_after_extraction_update
AFTER UPDATE OF receipt_id, status, draft_json, validation_json ON receipt_extractions
BEGIN
    DELETE FROM month_reconciliations WHERE month IN (
        SELECT substr(COALESCE(NULLIF(r.purchase_date, ''), r.created_at), 1, 7)
        FROM receipts AS r WHERE r.id IN (OLD.receipt_id, NEW.receipt_id));
END;

-- Nothing to reopen here when the receipt itself is being deleted; its own trigger does that.
CREATE TRIGGER IF NOT EXISTS reopen_month_after_extraction_delete
AFTER DELETE ON receipt_extractions
BEGIN
    DELETE FROM month_reconciliations WHERE month IN (
        SELECT substr(COALESCE(NULLIF(r.purchase_date, ''), r.created_at), 1, 7)
        FROM receipts AS r WHERE r.id = OLD.receipt_id);
END;

CREATE TRIGGER IF NOT EXISTS reopen_month_after_queue_insert
AFTER INSERT ON reconciliation_queue
BEGIN
    DELETE FROM month_reconciliations WHERE month = substr(NEW.posted_date, 1, 7);
END;

CREATE TRIGGER IF NOT EXISTS reopen_month_after_queue_update
AFTER UPDATE OF posted_date, status, candidate_transaction_id ON reconciliation_queue
BEGIN
    DELETE FROM month_reconciliations
    WHERE month IN (substr(OLD.posted_date, 1, 7), substr(NEW.posted_date, 1, 7));
END;

CREATE TRIGGER IF NOT EXISTS reopen_month_after_queue_delete
AFTER DELETE ON reconciliation_queue
BEGIN
    DELETE FROM month_reconciliations WHERE month = substr(OLD.posted_date, 1, 7);
END;

-- Indexes of our own beyond the schema above, each named "perf_" and left out of every check of
-- the schema. Start-up creates them once their columns exist (older profiles gain the columns
-- first):
--   perf_transactions_transfer_kind ON transactions(id) WHERE reporting_kind = 'transfer'
--   perf_transactions_pending ON transactions(id) WHERE status = 'pending'
--   perf_transactions_date_duplicate ON transactions(posted_date DESC, id DESC, duplicate_of_id)
