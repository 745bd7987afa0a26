-- A service database as the service wrote it before schema_version (user_version 3): one account
-- with a session, a folder and a 5-byte file. Loaded by the migration tests.
PRAGMA user_version = 3;
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE accounts (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    email_key TEXT NOT NULL UNIQUE,
    pw_salt TEXT NOT NULL,
    pw_hash TEXT NOT NULL,
    pw_cost INTEGER NOT NULL,
    quota_bytes INTEGER NOT NULL,
    plan_id TEXT NOT NULL,
    private_files TEXT NOT NULL DEFAULT 'off',
    seq INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    subscription TEXT
);
INSERT INTO accounts VALUES('acct_0kT7xrXW2rNRQgjm','old@example.com','old@example.com','pD-gBxZuj-IH7AvD4-s5Gw','PhsIw-k_tiWMaSKahU9ToZWKrV29cmWFY5oFpyZe3Vw',32768,10737418240,'free','off',2,1797529052073,NULL);
CREATE TABLE sessions (
    token_hash TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    device_name TEXT,
    holds_key INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
INSERT INTO sessions VALUES('65fd69b12ad31eac93f208bb29e0ddb682fab705312ee31953731c431bd0d1ec','acct_0kT7xrXW2rNRQgjm','',0,1797529057210);
CREATE TABLE auth_codes (
    code_hash TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    challenge TEXT NOT NULL,
    device_name TEXT,
    expires_at INTEGER NOT NULL
);
CREATE TABLE items (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    parent_id TEXT NOT NULL,
    name TEXT NOT NULL,
    name_key TEXT NOT NULL,
    kind TEXT NOT NULL,
    size INTEGER NOT NULL DEFAULT 0,
    stored_size INTEGER NOT NULL DEFAULT 0,
    content_version INTEGER NOT NULL,
    metadata_version INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    modified_at INTEGER NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    trashed_at INTEGER,
    trash_root INTEGER NOT NULL DEFAULT 0,
    trash_op TEXT,
    purged INTEGER NOT NULL DEFAULT 0,
    blob_key TEXT,
    name_hash TEXT,
    file_key TEXT,
    file_nonce TEXT,
    sealed INTEGER,
    seal_public TEXT,
    link INTEGER,
    client_id TEXT,
    seq INTEGER NOT NULL
);
INSERT INTO items VALUES('RXObcYWKiLvELRUmpkrC','acct_0kT7xrXW2rNRQgjm','root','Old folder','n:old folder','folder',0,0,1,1,1797529058184,1797529058184,0,NULL,0,NULL,0,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,1);
INSERT INTO items VALUES('tUoUfN6NrQWOgR1RF5ow','acct_0kT7xrXW2rNRQgjm','root','hello.txt','n:hello.txt','file',5,5,1,1,1797529072659,1797529072659,0,NULL,0,NULL,0,'XKqurN6UjpWN0sDlnUgyao8Oyg3HW78M',NULL,NULL,NULL,NULL,NULL,NULL,NULL,2);
CREATE TABLE uploads (
    blob_key TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    size INTEGER NOT NULL,
    part_size INTEGER,
    part_count INTEGER,
    replaces TEXT,
    state TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE TABLE upload_parts (
    blob_key TEXT NOT NULL REFERENCES uploads(blob_key) ON DELETE CASCADE,
    number INTEGER NOT NULL,
    etag TEXT NOT NULL,
    size INTEGER NOT NULL,
    PRIMARY KEY (blob_key, number)
);
CREATE TABLE account_keys (
    account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    recovery_wrap TEXT NOT NULL,
    key_check TEXT NOT NULL,
    drop_public TEXT NOT NULL,
    drop_private_wrap TEXT NOT NULL,
    version INTEGER NOT NULL,
    proof_hash TEXT NOT NULL
);
CREATE TABLE devices (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    public_key TEXT NOT NULL,
    label TEXT NOT NULL,
    status TEXT NOT NULL,
    wrap TEXT,
    mac_public TEXT,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE TABLE shares (
    item_id TEXT PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    token TEXT NOT NULL UNIQUE,
    created_at INTEGER NOT NULL,
    downloads INTEGER NOT NULL DEFAULT 0,
    locked INTEGER NOT NULL DEFAULT 0,
    key_wrap TEXT,
    wrap TEXT,
    wrap_for TEXT,
    metadata_version INTEGER
);
CREATE TABLE share_wraps (
    token TEXT NOT NULL REFERENCES shares(token) ON DELETE CASCADE,
    item_id TEXT NOT NULL,
    wrap TEXT NOT NULL,
    file_nonce TEXT,
    metadata_version INTEGER NOT NULL,
    PRIMARY KEY (token, item_id)
);
CREATE TABLE file_requests (
    token TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    folder_id TEXT NOT NULL,
    title TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    files INTEGER NOT NULL DEFAULT 0,
    bytes INTEGER NOT NULL DEFAULT 0,
    closed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE web_uploads (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    device TEXT NOT NULL,
    files INTEGER NOT NULL,
    done_files INTEGER NOT NULL,
    loaded INTEGER NOT NULL,
    total INTEGER NOT NULL,
    seconds_left INTEGER,
    state TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE feedback (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    message TEXT NOT NULL,
    details TEXT,
    created_at INTEGER NOT NULL
);
CREATE TABLE reports (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    body TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE checkouts (
    token TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    plan_id TEXT NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE TABLE account_usage (
    account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    used_bytes INTEGER NOT NULL DEFAULT 0
);
INSERT INTO account_usage VALUES('acct_0kT7xrXW2rNRQgjm',5);
DELETE FROM sqlite_sequence;
CREATE INDEX items_feed ON items(account_id, seq);
CREATE INDEX items_children ON items(account_id, parent_id, deleted, name_key, id);
CREATE UNIQUE INDEX items_client ON items(account_id, client_id) WHERE client_id IS NOT NULL;
CREATE INDEX items_usage ON items(account_id, deleted, stored_size);
CREATE INDEX uploads_account ON uploads(account_id, expires_at);
CREATE TRIGGER items_usage_insert AFTER INSERT ON items WHEN NEW.deleted = 0 BEGIN
    INSERT INTO account_usage (account_id, used_bytes) VALUES (NEW.account_id, NEW.stored_size)
        ON CONFLICT (account_id) DO UPDATE SET used_bytes = used_bytes + excluded.used_bytes;
END;
CREATE TRIGGER items_usage_delete AFTER DELETE ON items WHEN OLD.deleted = 0 BEGIN
    UPDATE account_usage SET used_bytes = used_bytes - OLD.stored_size WHERE account_id = OLD.account_id;
END;
CREATE TRIGGER items_usage_update AFTER UPDATE OF stored_size, deleted, account_id ON items BEGIN
    UPDATE account_usage SET used_bytes = used_bytes - OLD.stored_size
        WHERE OLD.deleted = 0 AND account_id = OLD.account_id;
    INSERT INTO account_usage (account_id, used_bytes)
        SELECT NEW.account_id, NEW.stored_size WHERE NEW.deleted = 0
        ON CONFLICT (account_id) DO UPDATE SET used_bytes = used_bytes + excluded.used_bytes;
END;
COMMIT;
