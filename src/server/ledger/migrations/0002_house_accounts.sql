-- The ledger of record, version 2: the house's own accounts that prizes are paid from,
-- beside the operator's credits. Like credits they are where money enters the users'
-- accounts from outside, so they are of that kind and go below zero.
--   spins      spin prizes, paid into the winnings
--   referrals  referral bonuses, paid into the referral balances
-- Deposits and payouts go through the gateway's clearing account of version 1; a
-- conversion moves a user's winnings into the same user's chips.
INSERT INTO accounts (name, kind, owner, balance) VALUES ('spins', 'credits', '', 0);
INSERT INTO accounts (name, kind, owner, balance) VALUES ('referrals', 'credits', '', 0);
