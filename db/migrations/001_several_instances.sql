-- Several trel-hook instances on one database.
--
-- Adds what instances need to coordinate: the claimant of a row and a table
-- of instances with their heartbeats. Readers that do not know the column are
-- unaffected (it is nullable and has no default). Safe to run more than once.
--
--   psql -d <database> -f db/migrations/001_several_instances.sql
--
-- Without it the service runs as a single instance, exactly as before, and
-- says so at start.

-- The instance that last claimed the row (prepared its package or checked
-- it); NULL for rows no instance has claimed since the migration.
ALTER TABLE trel_hook_task_list ADD COLUMN IF NOT EXISTS claimed_by text;

-- Rows claimed and unfinished, by claimant: start-up recovery and the
-- take-over of a dead instance's rows.
CREATE INDEX IF NOT EXISTS trel_hook_task_list_claimed
    ON trel_hook_task_list (claimed_by)
    WHERE status IN ('unzip', 'running');

-- One row per instance. heartbeat_at comes from the database's clock, so the
-- instances' own clocks never matter; an instance whose heartbeat is older
-- than the lease is dead. node is the upload id generator's node number: no
-- two live instances share one. busy_xflows are the workflows whose hook
-- directories the instance works in now (no instance removes them).
CREATE TABLE IF NOT EXISTS trel_hook_instance (
    id           text PRIMARY KEY,
    node         integer NOT NULL,
    incarnation  text NOT NULL,
    started_at   timestamptz NOT NULL DEFAULT NOW(),
    heartbeat_at timestamptz NOT NULL DEFAULT NOW(),
    busy_xflows  bigint[] NOT NULL DEFAULT '{}'
);
