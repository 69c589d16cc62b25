-- The web page's overview: verdicts by time.
--
-- Two partial indexes over the rows with a verdict, so that the overview's
-- counts of the last day and its list of the newest rows that did not pass
-- read only what they show, however large the table has grown. Nothing else
-- changes: without them the page works the same, only its reads scan the
-- table. Safe to run more than once.
--
--   psql -d <database> -f db/migrations/002_overview.sql
--
-- The indexes are built CONCURRENTLY: the workflow system and the service go
-- on writing rows while they are built (psql runs each statement on its own,
-- outside a transaction, as CONCURRENTLY needs). A build that was interrupted
-- leaves an invalid index of the same name, which IF NOT EXISTS would keep:
-- drop it (DROP INDEX CONCURRENTLY <name>) and run the file again.

-- Verdicts by time, with what the counts group by (an index-only scan).
CREATE INDEX CONCURRENTLY IF NOT EXISTS trel_hook_task_list_verdicts
    ON trel_hook_task_list (update_time, hook_id, hook_result)
    WHERE status IN ('closed', 'failed', 'canceled') AND hook_result <> '';

-- Verdicts other than passed, newest first.
CREATE INDEX CONCURRENTLY IF NOT EXISTS trel_hook_task_list_not_passed
    ON trel_hook_task_list (update_time DESC, id DESC)
    WHERE status IN ('closed', 'failed', 'canceled') AND hook_result <> '' AND hook_result <> '通过';
