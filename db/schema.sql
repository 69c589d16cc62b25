-- Tables trel-hook reads and writes, as the workflow system creates them.
--
-- The service creates or alters no table unless told to ([cluster]
-- CREATE_TABLES, which applies db/migrations/): this file is for tests, local
-- runs and operators setting up a database of their own. It includes every
-- migration.
--
-- Times are `timestamptz` (absolute instants). The service's connections run
-- with TimeZone Asia/Shanghai, but the workflow system or an operator may
-- write with another session zone; with timestamptz a comparison such as
-- "update_time < NOW() - INTERVAL '2 hours'" compares instants and cannot be
-- shifted by eight hours by whoever wrote the row. (The service also reads a
-- plain `timestamp` column correctly: it converts every time through
-- ::timestamptz, which takes the session zone Asia/Shanghai.)

-- Workflow system: one row per workflow.
CREATE TABLE IF NOT EXISTS trel_xflow (
    id          bigint PRIMARY KEY,
    type        text,
    user_id     integer,
    title       text,
    create_time timestamptz DEFAULT NOW(),
    update_time timestamptz DEFAULT NOW()
);

-- Workflow system: packages of a stock workflow.
CREATE TABLE IF NOT EXISTS trel_stocklist (
    id          serial PRIMARY KEY,
    xflow_id    bigint,
    package     text,
    commit_type integer,
    create_time timestamptz DEFAULT NOW(),
    update_time timestamptz DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS trel_stocklist_xflow_id ON trel_stocklist (xflow_id);

-- The hook task table: one row per check and package of a workflow.
CREATE TABLE IF NOT EXISTS trel_hook_task_list (
    id           serial PRIMARY KEY,
    task_id      text,
    status       text,
    xflow_type   text,
    xflow_id     bigint,
    hook_id      text,
    hook_level   text,
    hook_result  text,
    hook_msg     text,
    hook_details text,
    gerrit_info  text,
    koji_addr    text,
    tag          text,
    tag_action   text,
    tag_koji     text,
    srpm_name    text,
    product_id   bigint,
    hash_method  text,
    hash_value   text,
    remark       text,
    is_commerce  text,
    branch       text,
    create_time  timestamptz,
    update_time  timestamptz
);
-- The rows of one workflow: package groups and branches (status updates),
-- the query endpoint, compatibility lookups.
CREATE INDEX IF NOT EXISTS trel_hook_task_list_xflow_pkg
    ON trel_hook_task_list (xflow_id, srpm_name);
-- "Has this workflow moved on?" of the step-one feeder: a workflow whose rows
-- are all open has no entry here, so the test costs one index probe.
CREATE INDEX IF NOT EXISTS trel_hook_task_list_moved_on
    ON trel_hook_task_list (xflow_id)
    WHERE status <> 'open';
-- The unfinished rows: a small part of a table that only grows. Serves the
-- feeders (status = 'open' / 'ready'), start-up recovery ('running', 'unzip')
-- and the time-out (status IN (...) and update_time < ...).
CREATE INDEX IF NOT EXISTS trel_hook_task_list_active
    ON trel_hook_task_list (status, update_time)
    WHERE status IN ('open', 'unzip', 'ready', 'running');
-- Newest row first within a package and branch of the open rows.
CREATE INDEX IF NOT EXISTS trel_hook_task_list_open
    ON trel_hook_task_list (xflow_id, srpm_name, branch, create_time DESC)
    WHERE status = 'open';

-- Business-continuity ratings of packages per product ("1" high, "2" medium,
-- "3" low).
CREATE TABLE IF NOT EXISTS trel_bct (
    id                  serial PRIMARY KEY,
    package_name        varchar(256) NOT NULL,
    software_location   varchar(16),
    software_impact     varchar(16),
    software_coupling   varchar(16),
    business_continuity varchar(16),
    bct                 varchar(16),
    remark              varchar(512),
    product_id          integer NOT NULL,
    product_name        varchar(256) NOT NULL,
    create_time         timestamptz DEFAULT NOW(),
    update_time         timestamptz DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS trel_bct_name_product ON trel_bct (package_name, product_id);

-- Packages that may not enter.
CREATE TABLE IF NOT EXISTS trel_black_list (
    id           serial PRIMARY KEY,
    package_name text,
    create_user  integer,
    delete_user  integer,
    create_time  timestamptz DEFAULT NOW(),
    update_time  timestamptz DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS trel_black_list_name ON trel_black_list (package_name);

-- Sensitive-word patterns (RE2 syntax); a row with deleted_at set is deleted.
CREATE TABLE IF NOT EXISTS trel_sensitive (
    id         bigserial PRIMARY KEY,
    created_at timestamptz DEFAULT NOW(),
    updated_at timestamptz DEFAULT NOW(),
    deleted_at timestamptz,
    pattern    text,
    create_by  text,
    update_by  text
);
CREATE INDEX IF NOT EXISTS trel_sensitive_deleted_at ON trel_sensitive (deleted_at);

-- Build-farm hubs: base address and the architectures (JSON list of integers).
CREATE TABLE IF NOT EXISTS trel_koji_platform (
    id          serial PRIMARY KEY,
    addr        text,
    arch        jsonb,
    create_time timestamptz DEFAULT NOW(),
    update_time timestamptz DEFAULT NOW()
);

-- Build-system tasks made for workflows.
CREATE TABLE IF NOT EXISTS trel_kojilist (
    id              serial PRIMARY KEY,
    xflow_id        bigint,
    type            text,
    ip              text,
    task_id         text NOT NULL,
    src_name        text,
    src_name_origin text,
    tag             integer,
    url             text,
    status          text,
    stock_koji      integer,
    cmd_option      jsonb,
    create_time     timestamptz DEFAULT NOW(),
    update_time     timestamptz DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS trel_kojilist_lookup ON trel_kojilist (xflow_id, ip, src_name);

-- Packages affected by adding or removing a package under a tag.
CREATE TABLE IF NOT EXISTS trel_effectlist (
    id            serial PRIMARY KEY,
    xflow_id      bigint,
    build_package text,
    tag           text,
    tag_action    text,
    arch          text,
    effect_list   jsonb,
    create_time   timestamptz DEFAULT NOW(),
    update_time   timestamptz DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS trel_effectlist_key ON trel_effectlist (xflow_id, build_package, tag, arch);
-- The rows the time-out cancelled, by time: each time-out run looks at the
-- recent ones for workflow directories that can go.
CREATE INDEX IF NOT EXISTS trel_hook_task_list_canceled
    ON trel_hook_task_list (update_time)
    WHERE status = 'canceled';

-- Several instances on one database (db/migrations/001_several_instances.sql).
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

-- The web page's overview (db/migrations/002_overview.sql).
-- Verdicts by time, with what the counts group by (an index-only scan).
CREATE INDEX IF NOT EXISTS trel_hook_task_list_verdicts
    ON trel_hook_task_list (update_time, hook_id, hook_result)
    WHERE status IN ('closed', 'failed', 'canceled') AND hook_result <> '';

-- Verdicts other than passed, newest first.
CREATE INDEX IF NOT EXISTS trel_hook_task_list_not_passed
    ON trel_hook_task_list (update_time DESC, id DESC)
    WHERE status IN ('closed', 'failed', 'canceled') AND hook_result <> '' AND hook_result <> '通过';

-- Runs cut short (db/migrations/003_cut_short_runs.sql): how often the
-- service ended while the row's check ran; the second time ends the row.
ALTER TABLE trel_hook_task_list ADD COLUMN IF NOT EXISTS cut_short integer;
