-- audit_events partitioned by range of time_created, for years of events: pg_partman makes
-- partitions ahead of time and drops those older than the retention, so old events go a
-- partition at a time instead of by DELETE. The service stores into it as into the table of
-- schema.sql (same columns, same event key, same read positions, which schema.sql makes:
-- this file includes it). Run it once, as a superuser (it creates the extension), with psql
-- from the directory that holds schema.sql, instead of schema.sql:
--
--   psql -v ON_ERROR_STOP=1 -c "SET svm_audit.partition_interval = 'daily'" \
--        -c "SET svm_audit.retention = '400 days'" -f sql/partitioned.sql
--
-- The settings (each optional, defaults below):
--   svm_audit.partition_interval  'daily' or 'monthly' (any interval pg_partman takes);
--                                 fixed once the table is made
--   svm_audit.retention           how long events are kept, as an interval ('400 days',
--                                 '2 years'), or 'none' to keep them for ever; taken again
--                                 at every run
--   svm_audit.premake             how many partitions are made ahead of today
--   svm_audit.first_partition     the time the first partition begins at (default: the
--                                 retention back from today; for a table moved over, the
--                                 oldest event to keep)
-- Safe to run again. Maintenance (making partitions ahead, dropping old ones) is
-- pg_partman's: see "Keeping years of events" in README.md.

SET client_min_messages = warning;

CREATE SCHEMA IF NOT EXISTS partman;
CREATE EXTENSION IF NOT EXISTS pg_partman SCHEMA partman;

DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_class
              WHERE oid = to_regclass('audit_events') AND relkind <> 'p') THEN
    RAISE EXCEPTION 'audit_events exists and is not partitioned'
      USING HINT = 'Move it over first: see "Keeping years of events" in README.md.';
  END IF;
END
$$;

-- The columns of schema.sql's table, in its order. No primary key on id: a partitioned
-- table's keys must hold time_created, and the event key below is the row's identity (id
-- still comes from its sequence, so it is unique all the same).
CREATE TABLE IF NOT EXISTS audit_events (
    id bigserial,
    auditlog_svm text,
    event_id text,
    event_name text,
    version text,
    source text,
    level text,
    opcode text,
    keywords text,
    result text,
    time_created timestamptz NOT NULL,
    correlation text,
    channel text,
    computer text,
    computer_uuid text,
    security text,
    subject_ip text,
    subject_user_sid text,
    subject_domain_name text,
    subject_user_name text,
    subject_port text,
    object_server text,
    object_type text,
    handle_id text,
    object_name text,
    access_list text,
    access_mask text,
    desired_access text,
    attributes text,
    information_set text,
    information_requested text,
    old_sd text,
    new_sd text,
    ip_address text,
    ip_port text,
    target_user_sid text,
    target_username text,
    target_domain_name text,
    authentication_package_name text,
    logon_type text,
    status text,
    failure_reason text,
    failure_reason_string text,
    event_key bytea
) PARTITION BY RANGE (time_created);

-- The event key, its unique index, the watermark's indexes and the read positions: the same
-- statements as for the plain table (each skipped when its object exists).
\ir schema.sql

SET client_min_messages = warning;

-- The partitions. The first ones reach back over the whole retention, so that an event the
-- retention keeps always finds its partition (a late archive, a node back after weeks).
DO $$
DECLARE
  every text := coalesce(nullif(current_setting('svm_audit.partition_interval', true), ''),
                         'daily');
  keep text := coalesce(nullif(current_setting('svm_audit.retention', true), ''), '400 days');
  ahead int := coalesce(nullif(current_setting('svm_audit.premake', true), ''), '4')::int;
  parent text := (SELECT n.nspname || '.' || c.relname
                    FROM pg_catalog.pg_class c
                    JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
                   WHERE c.oid = to_regclass('audit_events'));
  first_day timestamptz;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM partman.part_config WHERE parent_table = parent) THEN
    first_day := coalesce(
        nullif(current_setting('svm_audit.first_partition', true), '')::timestamptz,
        date_trunc('day', now() - CASE WHEN keep = 'none' THEN interval '1 day'
                                       ELSE keep::interval END));
    PERFORM partman.create_parent(
        p_parent_table => parent,
        p_control => 'time_created',
        p_type => 'native',
        p_interval => every,
        p_premake => ahead,
        p_start_partition => first_day::text,
        p_jobmon => false);
  END IF;
  -- Partitions are made ahead of the clock, not of the newest event (an event dated years
  -- ahead, kept in the default partition, must not make maintenance create years of
  -- partitions), and dropped whole.
  UPDATE partman.part_config
     SET retention = CASE WHEN keep = 'none' THEN NULL ELSE keep END,
         retention_keep_table = false,
         infinite_time_partitions = true,
         ignore_default_data = true,
         premake = ahead
   WHERE parent_table = parent;
END
$$;

-- An event older than the oldest partition (one that the retention dropped, or never made)
-- would land in the default partition and stay there, against the retention. It is refused
-- instead, with its own error code, which the service counts and reports as such; events
-- later than the newest partition are kept in the default partition.
CREATE OR REPLACE FUNCTION audit_events_refuse_expired() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  oldest timestamptz;
BEGIN
  SELECT min(substring(pg_catalog.pg_get_expr(c.relpartbound, c.oid)
                       FROM 'FROM \(''([^'']*)''\)')::timestamptz)
    INTO oldest
    FROM pg_catalog.pg_inherits i
    JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid
   WHERE i.inhparent = (SELECT inhparent FROM pg_catalog.pg_inherits WHERE inhrelid = TG_RELID);
  IF oldest IS NOT NULL AND NEW.time_created < oldest THEN
    RAISE EXCEPTION 'no partition of audit_events holds % (the oldest begins at %)',
                    NEW.time_created, oldest
      USING ERRCODE = '23R01', HINT = 'The retention of the table has dropped that range.';
  END IF;
  RETURN NEW;
END
$$;

DO $$
DECLARE
  fallback regclass := (SELECT c.oid
                          FROM pg_catalog.pg_inherits i
                          JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid
                         WHERE i.inhparent = to_regclass('audit_events')
                           AND pg_catalog.pg_get_expr(c.relpartbound, c.oid) = 'DEFAULT');
BEGIN
  IF fallback IS NOT NULL AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_trigger
                                           WHERE tgrelid = fallback
                                             AND tgname = 'audit_events_retention') THEN
    EXECUTE format('CREATE TRIGGER audit_events_retention BEFORE INSERT ON %s'
                   ' FOR EACH ROW EXECUTE FUNCTION audit_events_refuse_expired()', fallback);
  END IF;
END
$$;

-- The view and the indexes of the auditor's questions.
\ir questions.sql
