-- The ledger of record, version 1: double-entry accounts, the movements (one per money
-- request or server step, each under an idempotency key the store keeps unique), the
-- transfers of a movement and their two entries, and the stakes and wins the money
-- rules decide on. The same text runs on SQLite and on PostgreSQL.

-- One row per account. A user has chips, winnings, referral and held-stakes accounts; a
-- room its own pot (named by the room's key); the fees kept and the operator's credits
-- are one account each, and the gateway's clearing account takes deposits and payouts.
-- Credits and clearing are the only accounts that go below zero: they are where money
-- enters the system from outside.
CREATE TABLE accounts (
  name    TEXT PRIMARY KEY,  -- chips/<uid>, winnings/<uid>, referral/<uid>, held/<uid>, pot/<room key>, fees, credits, clearing
  kind    TEXT NOT NULL CHECK (kind IN ('chips', 'winnings', 'referral', 'held', 'pot', 'fees', 'credits', 'clearing')),
  owner   TEXT NOT NULL,     -- the user id, the room key, or '' for fees, credits and clearing
  balance BIGINT NOT NULL DEFAULT 0,
  CHECK (kind IN ('credits', 'clearing') OR balance >= 0)
);
CREATE INDEX accounts_by_owner ON accounts (owner, kind);

INSERT INTO accounts (name, kind, owner, balance) VALUES ('fees', 'fees', '', 0);
INSERT INTO accounts (name, kind, owner, balance) VALUES ('credits', 'credits', '', 0);
INSERT INTO accounts (name, kind, owner, balance) VALUES ('clearing', 'clearing', '', 0);

-- One row per processed request or step, accepted or refused: the stored answer. A
-- request seen again is answered from here and changes nothing.
CREATE TABLE movements (
  id       TEXT PRIMARY KEY,      -- the transaction id (wa_txn/<id>) of the movement
  idem     TEXT NOT NULL UNIQUE,  -- the request's path, or <step>/<subject> for a server step
  uid      TEXT NOT NULL,
  op       TEXT NOT NULL,
  accepted INTEGER NOT NULL CHECK (accepted IN (0, 1)),
  refusal  INTEGER NOT NULL,      -- why it was refused (0 when accepted)
  reason   TEXT NOT NULL,
  amount   BIGINT NOT NULL,       -- the change to the user's money (negative for a stake)
  chips    BIGINT NOT NULL,       -- the user's chips after the movement
  winnings BIGINT NOT NULL,       -- the user's winnings after the movement
  stake    TEXT NOT NULL,         -- the stake it touched, or ''
  room_key TEXT NOT NULL,         -- the room it concerns, or ''
  fee      BIGINT NOT NULL,       -- fee kept from a pot paid out
  t        BIGINT NOT NULL        -- ms since 1970-01-01 UTC on the server's clock
);
CREATE INDEX movements_by_user ON movements (uid);

-- The amount leaves the debit account and reaches the credit account.
CREATE TABLE transfers (
  movement TEXT NOT NULL REFERENCES movements (id),
  n        INTEGER NOT NULL,
  debit    TEXT NOT NULL REFERENCES accounts (name),
  credit   TEXT NOT NULL REFERENCES accounts (name),
  amount   BIGINT NOT NULL CHECK (amount > 0),
  PRIMARY KEY (movement, n),
  CHECK (debit <> credit)
);

-- Each transfer's two entries: minus the amount on the debit account, plus on the credit
-- account. An account's balance is the sum of its entries.
CREATE TABLE entries (
  movement TEXT NOT NULL,
  n        INTEGER NOT NULL,
  account  TEXT NOT NULL REFERENCES accounts (name),
  amount   BIGINT NOT NULL CHECK (amount <> 0),
  PRIMARY KEY (movement, n, account),
  FOREIGN KEY (movement, n) REFERENCES transfers (movement, n)
);
CREATE INDEX entries_by_account ON entries (account);

-- Stakes paid: held (h) in the user's held account until their room starts, then in
-- play (p) in the room's pot; settled (s) once the pot is paid out, or returned (r).
CREATE TABLE stakes (
  tid         TEXT PRIMARY KEY,
  uid         TEXT NOT NULL,
  amount      BIGINT NOT NULL CHECK (amount > 0),
  state       TEXT NOT NULL CHECK (state IN ('h', 'p', 's', 'r')),
  t           BIGINT NOT NULL,
  request     TEXT NOT NULL,  -- the idempotency key of the request that paid it
  room_id     TEXT NOT NULL,  -- the room id it is linked to, or ''
  room_key    TEXT NOT NULL,  -- the key of the room it went into play in, or ''
  returned_by TEXT NOT NULL   -- the movement that gave it back, or ''
);
CREATE INDEX stakes_by_user ON stakes (uid);
CREATE INDEX stakes_by_room ON stakes (room_key, state);

-- The pot of a room, paid once.
CREATE TABLE wins (
  room_key TEXT PRIMARY KEY,
  uid      TEXT NOT NULL,
  movement TEXT NOT NULL REFERENCES movements (id),
  pot      BIGINT NOT NULL CHECK (pot >= 0),
  net      BIGINT NOT NULL CHECK (net >= 0),
  fee      BIGINT NOT NULL CHECK (fee >= 0)
);
